/* The floor for the RPC rows of bench/rpc_roundtrips.py: a minimal WebSocket
 * client in C, plain TCP, one unfragmented text frame each way.
 *
 *   rpc_c_relay HOST PORT PATH [--protocol P] [--init FILE] relay
 *       each line of standard input out as a message, each answer back as a
 *       line on standard output: what `tolvo xlsx rpc` does, with nothing else
 *   rpc_c_relay HOST PORT PATH [--protocol P] [--init FILE] client N REQUEST
 *       N lock-step round trips of REQUEST after one untimed one; prints
 *       "c client: N round trips in S s: R per second"
 *
 * --init sends the file's text first and reads its answer (a stateless
 * session). No TLS, no pings, no close handshake: a floor, not a client.
 * Built by the benchmark: cc -O2 -o rpc_c_relay rpc_c_relay.c */
#define _GNU_SOURCE
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int sock = -1;
static char *in;  /* received bytes not yet used */
static size_t inLen, inCap;
static uint64_t rng;

static void die(const char *what) {
    fprintf(stderr, "rpc_c_relay: %s\n", what);
    exit(1);
}

static void sendAll(const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = send(sock, p, n, MSG_NOSIGNAL);
        if (k <= 0) die("send failed");
        p += k;
        n -= (size_t)k;
    }
}

static void need(size_t n) {
    while (inLen < n) {
        if (inCap - inLen < 65536) {
            inCap = inCap * 2 + 65536;
            in = realloc(in, inCap);
            if (!in) die("out of memory");
        }
        ssize_t k = recv(sock, in + inLen, inCap - inLen, 0);
        if (k <= 0) die("connection closed");
        inLen += (size_t)k;
    }
}

static void consume(size_t n) {
    memmove(in, in + n, inLen - n);
    inLen -= n;
}

static char *frame;
static size_t frameCap;

static void sendText(const char *p, size_t n) {
    if (frameCap < n + 14) {
        frameCap = n + 14;
        frame = realloc(frame, frameCap);
        if (!frame) die("out of memory");
    }
    size_t h = 0;
    frame[h++] = (char)0x81;
    if (n < 126) {
        frame[h++] = (char)(0x80 | n);
    } else if (n < 65536) {
        frame[h++] = (char)(0x80 | 126);
        frame[h++] = (char)(n >> 8);
        frame[h++] = (char)n;
    } else {
        frame[h++] = (char)(0x80 | 127);
        for (int i = 7; i >= 0; --i) frame[h++] = (char)(n >> (8 * i));
    }
    rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
    unsigned char key[4] = {(unsigned char)rng, (unsigned char)(rng >> 8), (unsigned char)(rng >> 16),
                            (unsigned char)(rng >> 24)};
    memcpy(frame + h, key, 4);
    h += 4;
    for (size_t i = 0; i < n; ++i) frame[h + i] = (char)(p[i] ^ key[i & 3]);
    sendAll(frame, h + n);
}

/* The next text message's payload, at in[*off .. *off + *len); consume
 * (*off + *len) bytes once it is used. */
static void readMessage(size_t *off, size_t *len) {
    need(2);
    unsigned char b1 = (unsigned char)in[1];
    if (((unsigned char)in[0] & 0x0f) != 1 || !((unsigned char)in[0] & 0x80) || (b1 & 0x80))
        die("only unmasked whole text frames are read");
    size_t h = 2, n = b1 & 0x7f;
    if (n == 126) {
        need(4);
        n = ((size_t)(unsigned char)in[2] << 8) | (unsigned char)in[3];
        h = 4;
    } else if (n == 127) {
        need(10);
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | (unsigned char)in[2 + i];
        h = 10;
    }
    need(h + n);
    *off = h;
    *len = n;
}

static void dial(const char *host, const char *port, const char *path, const char *protocol) {
    struct addrinfo hints = {0}, *ai;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &ai) != 0) die("cannot resolve the host");
    sock = socket(ai->ai_family, SOCK_STREAM, 0);
    if (sock < 0 || connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) die("cannot connect");
    freeaddrinfo(ai);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char req[8192];
    int n = snprintf(req, sizeof req,
                     "GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "%s%s%s\r\n",
                     path, host, port, protocol ? "Sec-WebSocket-Protocol: " : "", protocol ? protocol : "",
                     protocol ? "\r\n" : "");
    if (n <= 0 || (size_t)n >= sizeof req) die("request too long");
    sendAll(req, (size_t)n);
    for (;;) {
        need(inLen + 1);
        char *end = memmem(in, inLen, "\r\n\r\n", 4);
        if (end) {
            if (inLen < 12 || memcmp(in + 9, "101", 3) != 0) die("the upgrade was refused");
            consume((size_t)(end + 4 - in));
            return;
        }
    }
}

static char *slurp(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (!f) die("cannot open the init file");
    char *buf = NULL;
    size_t cap = 0;
    *len = 0;
    for (;;) {
        if (cap - *len < 65536) buf = realloc(buf, cap = cap * 2 + 65536);
        size_t k = fread(buf + *len, 1, cap - *len, f);
        if (k == 0) break;
        *len += k;
    }
    fclose(f);
    return buf;
}

int main(int argc, char **argv) {
    if (argc < 5) die("usage: rpc_c_relay HOST PORT PATH [--protocol P] [--init FILE] relay|client N REQUEST");
    const char *protocol = NULL, *init = NULL;
    int a = 4;
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        if (strcmp(argv[a], "--protocol") == 0) protocol = argv[a + 1];
        else if (strcmp(argv[a], "--init") == 0) init = argv[a + 1];
        else die("unknown option");
    }
    if (a >= argc) die("relay or client?");
    if (getrandom(&rng, sizeof rng, 0) != sizeof rng || rng == 0) rng = 88172645463325252ull;
    dial(argv[1], argv[2], argv[3], protocol);
    size_t off, len;
    if (init) {
        size_t n;
        char *text = slurp(init, &n);
        sendText(text, n);
        free(text);
        readMessage(&off, &len);
        if (!memmem(in + off, len, "\"ok\":true", 9)) die("the init was refused");
        consume(off + len);
    }
    if (strcmp(argv[a], "client") == 0) {
        if (a + 2 >= argc) die("client N REQUEST");
        long rounds = atol(argv[a + 1]);
        const char *request = argv[a + 2];
        size_t rn = strlen(request);
        sendText(request, rn);
        readMessage(&off, &len);
        consume(off + len);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (long i = 0; i < rounds; ++i) {
            sendText(request, rn);
            readMessage(&off, &len);
            consume(off + len);
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        printf("c client: %ld round trips in %.3f s: %.0f per second\n", rounds, s, (double)rounds / s);
        return 0;
    }
    if (strcmp(argv[a], "relay") != 0) die("relay or client?");
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) > 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
        if (n == 0) continue;
        sendText(line, (size_t)n);
        readMessage(&off, &len);
        if (fwrite(in + off, 1, len, stdout) != len || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
            die("writing standard output");
        consume(off + len);
    }
    return 0;
}
