/* The least work any PNG diff of two files does, for bench/diff.sh: decode
 * both whole with libspng, in their own format (RGB when a file has no
 * alpha), and encode the diff image, handed over ready-made as raw pixels
 * (the encoder's time depends on the picture), with the settings tolvo's
 * encoder uses, to a file. No comparison at all.
 *
 * usage: spng_floor BEFORE.png AFTER.png DIFF.raw OUT.png
 *        spng_floor --raw DIFF.png DIFF.raw    (once, beforehand: the raw pixels)
 * build: cc -O2 spng_floor.c $(pkg-config --cflags --libs spng) -lz
 */
#include <spng.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static void die(const char *what, int rc) {
    fprintf(stderr, "spng_floor: %s: %s\n", what, rc ? spng_strerror(rc) : "failed");
    exit(1);
}

static unsigned char *slurp(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (!f) die(path, 0);
    fseek(f, 0, SEEK_END);
    *len = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *buf = malloc(*len);
    if (!buf || fread(buf, 1, *len, f) != *len) die(path, 0);
    fclose(f);
    return buf;
}

/* Decodes path whole; returns the pixels and their format. */
static unsigned char *decode(const char *path, struct spng_ihdr *ihdr, int *fmt, size_t *size) {
    size_t len;
    unsigned char *file = slurp(path, &len);
    spng_ctx *ctx = spng_ctx_new(0);
    int rc = spng_set_png_buffer(ctx, file, len);
    if (!rc) rc = spng_get_ihdr(ctx, ihdr);
    if (rc) die(path, rc);
    struct spng_trns trns;
    const int alpha = ihdr->color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                      ihdr->color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || spng_get_trns(ctx, &trns) == 0;
    *fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    if ((rc = spng_decoded_image_size(ctx, *fmt, size))) die(path, rc);
    unsigned char *pixels = malloc(*size);
    if (!pixels) die(path, 0);
    if ((rc = spng_decode_image(ctx, pixels, *size, *fmt, SPNG_DECODE_TRNS))) die(path, rc);
    if ((rc = spng_decode_chunks(ctx))) die(path, rc);
    spng_ctx_free(ctx);
    free(file);
    return pixels;
}

int main(int argc, char **argv) {
    struct spng_ihdr ihdr;
    int fmt;
    size_t size;
    if (argc == 4 && strcmp(argv[1], "--raw") == 0) {
        unsigned char *pixels = decode(argv[2], &ihdr, &fmt, &size);
        FILE *f = fopen(argv[3], "wb");
        if (!f || fwrite(pixels, 1, size, f) != size || fclose(f)) die(argv[3], 0);
        return 0;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: spng_floor BEFORE.png AFTER.png DIFF.raw OUT.png\n");
        return 2;
    }
    free(decode(argv[1], &ihdr, &fmt, &size));
    free(decode(argv[2], &ihdr, &fmt, &size));
    size_t len;
    unsigned char *pixels = slurp(argv[3], &len);
    const int alpha = len != (size_t)ihdr.width * ihdr.height * 3;

    spng_ctx *enc = spng_ctx_new(SPNG_CTX_ENCODER);
    int rc = spng_set_option(enc, SPNG_ENCODE_TO_BUFFER, 1);
    if (!rc) rc = spng_set_option(enc, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    if (!rc) rc = spng_set_option(enc, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    struct spng_ihdr out = {ihdr.width, ihdr.height, 8,
                            alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    if (!rc) rc = spng_set_ihdr(enc, &out);
    if (!rc) rc = spng_encode_image(enc, pixels, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (rc) die("encoding", rc);
    void *png = spng_get_png_buffer(enc, &len, &rc);
    if (!png) die("encoding", rc);
    FILE *f = fopen(argv[4], "wb");
    if (!f || fwrite(png, 1, len, f) != len || fclose(f)) die(argv[4], 0);
    free(png);
    free(pixels);
    spng_ctx_free(enc);
    return 0;
}
