"""The Python binding over the built library, against the command line."""

import concurrent.futures
import os
import subprocess
import unittest

import crunchwell

FIXTURES = os.path.join(os.environ["CRUNCHWELL_FIXTURES"], "cli")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class Binding(unittest.TestCase):
    def test_options_are_checked_like_the_command_line(self):
        for options, word in ((["--effort", "bogus"], "--effort"),
                              (["--colors", "8"], "--lossy"),
                              (["--in-place"], "--in-place"),
                              (["photo.png"], "path")):
            with self.subTest(options=options):
                with self.assertRaises(crunchwell.OptionsError) as caught:
                    crunchwell.Settings(options)
                self.assertIn(word, str(caught.exception))

    def test_same_bytes_as_the_command_line(self):
        png = fixture("bloated.png")
        result = crunchwell.compress(png)
        self.assertEqual(result.status, "compressed")
        self.assertTrue(result.changed)
        self.assertEqual(result.kind, "png")
        self.assertLess(len(result.data), len(png))
        binary = os.environ.get("CRUNCHWELL_BIN")
        if binary:
            cli = subprocess.run([binary, "-"], input=png, capture_output=True, check=True)
            self.assertEqual(cli.stdout, result.data)

    def test_left_as_it_is_gives_the_input_back(self):
        again = crunchwell.compress(crunchwell.compress(fixture("bloated.png")).data)
        self.assertEqual(again.status, "already_optimal")
        self.assertFalse(again.changed)
        self.assertTrue(again.message)

    def test_failure_raises_with_the_reason(self):
        with self.assertRaises(crunchwell.Error) as caught:
            crunchwell.compress(b"\xff\xd8\xff not really a JPEG")
        self.assertTrue(str(caught.exception))

    def test_conversion(self):
        result = crunchwell.convert(fixture("bloated.jpg"), "png")
        self.assertEqual(result.status, "converted")
        self.assertTrue(result.data.startswith(b"\x89PNG\r\n\x1a\n"))
        with self.assertRaises(crunchwell.Error):
            crunchwell.convert(fixture("bloated.jpg"), "bogus")

    def test_one_settings_object_across_threads(self):
        png = fixture("bloated.png")
        with crunchwell.Settings() as settings:
            expected = settings.compress(png).data
            with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
                results = list(pool.map(lambda _: settings.compress(png).data, range(12)))
        self.assertEqual(results, [expected] * 12)
        with self.assertRaises(crunchwell.Error):
            settings.compress(png)


if __name__ == "__main__":
    unittest.main()
