/* libcrunchwell: the compressor of the crunchwell command line, on bytes in
 * memory. Every function is safe to call from any thread; a settings object
 * may be shared by threads compressing at once, a result belongs to one. */
#ifndef CRUNCHWELL_H
#define CRUNCHWELL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cw_settings cw_settings;
typedef struct cw_result cw_result;

/* Return codes. */
enum {
    CW_OK = 0,
    CW_ERROR_ARGUMENT = 1, /* a null pointer or an unknown name */
    CW_ERROR_OPTIONS = 2,  /* the options were refused (cw_last_error says why) */
    CW_ERROR_MEMORY = 3,   /* out of memory */
    CW_ERROR_FILE = 4,     /* the image could not be compressed; see the result */
};

/* What became of an image. */
typedef enum cw_outcome {
    CW_COMPRESSED = 0,      /* a smaller encoding is in the result */
    CW_CONVERTED = 1,       /* the result is the image in another format */
    CW_ALREADY_OPTIMAL = 2, /* nothing smaller was found; the result is the input */
    CW_LEFT_AS_IS = 3,      /* not tried (the message says why); the result is the input */
    CW_FAILED = 4,          /* the message says why; the result is empty */
} cw_outcome;

/* The library's version, e.g. "1.4.0". */
const char *cw_version(void);

/* Why the last call on this thread that returned an error did so; "" after
 * a call that succeeded. Valid until the next call on this thread. */
const char *cw_last_error(void);

/* Settings from options as the command line takes them, e.g. {"--lossy",
 * "--jpeg-quality", "70"} or {"--effort=max"}, checked the same way. Options
 * about files, folders and reports are refused. On an error `*out` is null
 * and cw_last_error says why. */
int cw_settings_new(const char *const *options, size_t count, cw_settings **out);
void cw_settings_free(cw_settings *settings);

/* Compresses one image (any format the command line takes, detected from
 * its content). Returns CW_OK when the image was compressed or left as it is,
 * CW_ERROR_FILE when it failed; in both cases `*out` holds a result. */
int cw_compress(const cw_settings *settings, const unsigned char *in, size_t size,
                cw_result **out);
/* Converts one image to `format` ("png", "webp", "jpeg", ...), as
 * --convert-to does; the settings' --convert-quality applies. */
int cw_convert(const cw_settings *settings, const char *format, const unsigned char *in,
               size_t size, cw_result **out);

/* The bytes to keep: the smaller or converted file, or the input itself when
 * nothing smaller was found; empty for a failure. Valid until the result is
 * freed. */
const unsigned char *cw_result_data(const cw_result *result, size_t *size);
cw_outcome cw_result_outcome(const cw_result *result);
/* The outcome's name as the JSON report gives it: "compressed",
 * "converted", "already_optimal", "skipped" or "failed". */
const char *cw_result_status(const cw_result *result);
/* The encoding written ("pngopt", "jpegtran:progressive"); "" when none. */
const char *cw_result_method(const cw_result *result);
/* Why it failed or was left as it is; "" otherwise. */
const char *cw_result_message(const cw_result *result);
/* The detected kind of the input: "png", "jpeg", ..., "other". */
const char *cw_result_kind(const cw_result *result);
size_t cw_result_input_size(const cw_result *result);
void cw_result_free(cw_result *result);

#ifdef __cplusplus
}
#endif

#endif
