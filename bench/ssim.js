// Mean SSIM of pairs of same-sized RGBA rasters, with the ssim.js package.
// Reads lines "WIDTH HEIGHT A.rgba B.rgba" on standard input and prints one
// SSIM per line. Usage: node bench/ssim.js NODE_MODULES_DIR
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { ssim } = require(path.join(process.argv[2], 'ssim.js'));
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const [w, h, a, b] = line.trim().split(/\s+/);
  const width = Number(w), height = Number(h);
  const image = (file) => ({ data: new Uint8ClampedArray(fs.readFileSync(file)), width, height });
  // Images smaller than the SSIM window have no SSIM: left out of the means.
  try {
    const { mssim } = ssim(image(a), image(b));
    console.log(mssim.toFixed(5));
  } catch (e) {
    console.log('-');
  }
});
