/* The C interface as a C program sees it: settings checked like the command
 * line's, results for each outcome, and one settings object shared by
 * threads compressing at once. Usage: crunchwell_capi_test FIXTURE_DIR */
#include <crunchwell.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Touched by CHECK and settings_of, which run on the main thread; compress_job leaves it alone, so
   it needs no lock. */
static int failures = 0;

/* Goes on after a failure, so one run reports each broken check. The condition is evaluated once,
   so a call with effects such as cw_compress may stand inside it, and the do/while makes the macro
   a single statement that takes a semicolon. */
#define CHECK(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);            \
            ++failures;                                                                        \
        }                                                                                      \
    } while (0)

/* Exits with 2 when the fixture cannot be opened or comes up short, which keeps a broken setup
   apart from the 1 that failed checks give. The caller frees the returned buffer. */
static unsigned char *read_file(const char *dir, const char *name, size_t *size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *file = fopen(path, "rb");
    if (!file) {
        perror(path);
        exit(2);
    }
    fseek(file, 0, SEEK_END);
    *size = (size_t)ftell(file);
    fseek(file, 0, SEEK_SET);
    unsigned char *bytes = malloc(*size);
    if (fread(bytes, 1, *size, file) != *size) exit(2);
    fclose(file);
    return bytes;
}

/* Builds settings and compares the code with the expected one; on success the caller owns what
   comes back. */
static cw_settings *settings_of(const char *const *options, size_t count, int expected) {
    /* A non-null start value, so that the NULL check below proves that a refusal writes the
       pointer. Starting from NULL, the check would pass even if the call left it untouched. */
    cw_settings *settings = (cw_settings *)1;
    const int code = cw_settings_new(options, count, &settings);
    if (code != expected) {
        /* Reports by hand instead of through CHECK, whose line number would point into this helper
           and not tell which options failed. options may be NULL when count is 0, hence the test
           before options[0] is read. */
        fprintf(stderr, "options starting %s: code %d, expected %d (%s)\n",
                count ? options[0] : "(none)", code, expected, cw_last_error());
        ++failures;
    }
    if (code != CW_OK) {
        CHECK(settings == NULL);
        CHECK(strlen(cw_last_error()) > 0);
    }
    return settings;
}

/* What one thread reads and what it leaves behind. settings and in are borrowed and shared by all
   the jobs; out and out_size belong to the job's own thread until it is joined. */
struct job {
    const cw_settings *settings;
    const unsigned char *in;
    size_t size;
    unsigned char *out;
    size_t out_size;
};

/* Runs on a worker thread and reports through the job alone: out stays NULL when compression
   fails, and main checks that after the join. */
static void *compress_job(void *arg) {
    struct job *job = arg;
    cw_result *result = NULL;
    if (cw_compress(job->settings, job->in, job->size, &result) == CW_OK) {
        const unsigned char *data = cw_result_data(result, &job->out_size);
        /* The bytes belong to the result, which is freed before the thread ends, so the job takes
           a copy. */
        job->out = malloc(job->out_size);
        memcpy(job->out, data, job->out_size);
    }
    cw_result_free(result);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const char *dir = argv[1];

    /* Refused as the command line refuses them, and what cannot apply. */
    const char *bogus[] = {"--effort", "bogus"};
    settings_of(bogus, 2, CW_ERROR_OPTIONS);
    /* Reads the message left by the refusal just above, so it has to come before the next call
       that may fail. */
    CHECK(strstr(cw_last_error(), "--effort") != NULL);
    const char *quality_alone[] = {"--jpeg-quality=60"};
    settings_of(quality_alone, 1, CW_ERROR_OPTIONS);
    CHECK(strstr(cw_last_error(), "--lossy") != NULL);
    const char *folder[] = {"--out-dir", "x"};
    settings_of(folder, 2, CW_ERROR_OPTIONS);
    const char *path[] = {"photo.png"};
    settings_of(path, 1, CW_ERROR_OPTIONS);
    /* Called directly because settings_of passes a real output pointer. A missing array with a
       count of 1 is the caller's mistake, not a bad option, and has its own code. */
    CHECK(cw_settings_new(NULL, 1, NULL) == CW_ERROR_ARGUMENT);

    cw_settings *plain = settings_of(NULL, 0, CW_OK);
    /* Three options in four strings: the value of --jpeg-quality is a string of its own, that of
       --effort is joined with an equals sign. Both spellings must parse. */
    const char *lossy_options[] = {"--lossy", "--jpeg-quality", "70", "--effort=normal"};
    cw_settings *lossy = settings_of(lossy_options, 4, CW_OK);
    CHECK(plain && lossy);
    CHECK(strlen(cw_version()) > 0);

    size_t png_size = 0, bmp_size = 0;
    unsigned char *png = read_file(dir, "bloated.png", &png_size);
    /* Despite its name, bmp_size holds the size of this JPEG. */
    unsigned char *jpeg = read_file(dir, "bloated.jpg", &bmp_size);

    /* Compressed: smaller bytes, a method, the kind. */
    cw_result *result = NULL;
    CHECK(cw_compress(plain, png, png_size, &result) == CW_OK);
    size_t size = 0;
    const unsigned char *data = cw_result_data(result, &size);
    CHECK(cw_result_outcome(result) == CW_COMPRESSED);
    CHECK(strcmp(cw_result_status(result), "compressed") == 0);
    CHECK(strcmp(cw_result_kind(result), "png") == 0);
    /* The size is tested first, so that memcmp does not read past a short result. */
    CHECK(size > 8 && size < png_size && memcmp(data, "\x89PNG", 4) == 0);
    CHECK(strlen(cw_result_method(result)) > 0);
    CHECK(cw_result_input_size(result) == png_size);
    /* Kept apart because size is overwritten by later calls. With the copy below it is the
       reference for the second pass and for the threads. */
    const size_t single_size = size;
    unsigned char *single = malloc(size);
    memcpy(single, data, size);
    cw_result_free(result);

    /* Compressing the result again finds nothing smaller: the input comes back. */
    CHECK(cw_compress(plain, single, single_size, &result) == CW_OK);
    data = cw_result_data(result, &size);
    CHECK(cw_result_outcome(result) == CW_ALREADY_OPTIMAL);
    CHECK(size == single_size && memcmp(data, single, size) == 0);
    cw_result_free(result);

    /* Not an image: an error code, a message, no bytes. */
    const unsigned char junk[] = "not an image at all";
    CHECK(cw_compress(plain, junk, sizeof junk, &result) == CW_ERROR_FILE);
    CHECK(cw_result_outcome(result) == CW_FAILED);
    CHECK(strlen(cw_result_message(result)) > 0);
    /* size still holds the length from the call before, so the 0 checked next shows that a failed
       result sets it too. */
    cw_result_data(result, &size);
    CHECK(size == 0);
    cw_result_free(result);

    /* An empty input is an input, not a null pointer. */
    CHECK(cw_compress(plain, NULL, 0, &result) == CW_ERROR_FILE);
    cw_result_free(result);
    /* A null pointer with a length of 5 promises bytes that are not there, so this is an argument
       error, where the empty input above is a file error. */
    CHECK(cw_compress(plain, NULL, 5, &result) == CW_ERROR_ARGUMENT);

    /* Conversion: the target's bytes; an unknown target is refused. */
    CHECK(cw_convert(plain, "webp", jpeg, bmp_size, &result) == CW_OK);
    data = cw_result_data(result, &size);
    CHECK(cw_result_outcome(result) == CW_CONVERTED);
    /* A WebP file has RIFF at offset 0, a four-byte length, then WEBP at offset 8, so 12 bytes
       must exist before both tags are compared. */
    CHECK(size > 12 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WEBP", 4) == 0);
    cw_result_free(result);
    CHECK(cw_convert(plain, "bogus", jpeg, bmp_size, &result) == CW_ERROR_ARGUMENT);

    /* Lossy settings reach the JPEG pipeline. */
    CHECK(cw_compress(lossy, jpeg, bmp_size, &result) == CW_OK);
    cw_result_data(result, &size);
    CHECK(cw_result_outcome(result) == CW_COMPRESSED && size < bmp_size);
    cw_result_free(result);

    /* One settings object, eight threads: each gets the single-thread result. */
    enum { THREADS = 8 };
    pthread_t threads[THREADS];
    struct job jobs[THREADS];
    for (int i = 0; i < THREADS; ++i) {
        /* Filled in before the thread starts, one slot per thread. The array has to stay in place
           until all the joins below are done. */
        jobs[i] = (struct job){plain, png, png_size, NULL, 0};
        pthread_create(&threads[i], NULL, compress_job, &jobs[i]);
    }
    for (int i = 0; i < THREADS; ++i) {
        /* Only after the join may main read out and out_size, since the thread writes them without
           a lock. */
        pthread_join(threads[i], NULL);
        /* The order matters: a null pointer or a different length ends the test before memcmp
           would read the copy. */
        CHECK(jobs[i].out && jobs[i].out_size == single_size &&
              memcmp(jobs[i].out, single, single_size) == 0);
        free(jobs[i].out);
    }

    cw_settings_free(plain);
    cw_settings_free(lossy);
    /* Freeing NULL must do nothing; the check is that the program gets past these two calls. */
    cw_settings_free(NULL);
    cw_result_free(NULL);
    free(single);
    free(png);
    free(jpeg);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    /* The count itself would not do as an exit status: POSIX keeps its low eight bits, so 256
       failures would look like success. */
    return failures ? 1 : 0;
}
