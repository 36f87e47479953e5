/* A small iconv(3) program for the gconv module tests: converts as a program that calls iconv(3)
 * does, with the input and output rooms it is given, and reports what iconv(3) said.
 *
 *   gconv_iconv_driver stream FROM TO SEED MAXROOM [TRACE]
 *       standard input to standard output. SEED 0: the whole input in one call with a large
 *       output room; otherwise input pieces and output rooms of 1 to MAXROOM bytes, drawn from
 *       SEED. At each E2BIG the output so far must equal the conversion of the input consumed so
 *       far on a fresh descriptor (no character half written). Ends with the flush call, in
 *       rooms of the same sizes. On an error: "EILSEQ at input offset N" (or EINVAL at the end
 *       of the input) on standard error, the output so far written, exit 1. With //IGNORE in TO,
 *       an EILSEQ after progress is noted and the conversion goes on, as iconv -c does. TRACE
 *       names a file that receives one line per iconv(3) call.
 *   gconv_iconv_driver script FROM TO OP...
 *       one line per operation on standard output: in:HEX (convert, output room 64),
 *       room:N:HEX (room N), flush:N (iconv(cd, NULL, NULL, &out, &N)), reset
 *       (iconv(cd, NULL, NULL, NULL, NULL)).
 *   gconv_iconv_driver threads FROM TO THREADS
 *       every thread converts standard input on its own descriptor, in random rooms, and must
 *       get what one call gives.
 *   gconv_iconv_driver plant FROM TO THREADS SOURCE DESTINATION
 *       as threads, but with a descriptor kept open throughout: once the expected output is
 *       taken, SOURCE is copied to DESTINATION (a new table placed on the search path while the
 *       conversion's steps are set up), and then the threads run.
 *   gconv_iconv_driver names
 *       iconv_open from and to UTF-8 for every name on standard input (one a line); prints
 *       "NAME: from/to failed" for each that does not open. Exit 1 when one did not.
 * Exit status: 0 success, 1 conversion error, 2 usage or open error, 3 a check failed. */
#include <errno.h>
#include <iconv.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct bytes {
    unsigned char *data;
    size_t size;
    size_t capacity;
};

static void append(struct bytes *b, const unsigned char *p, size_t n) {
    if (b->size + n > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 256;
        while (capacity < b->size + n) capacity *= 2;
        b->data = realloc(b->data, capacity);
        if (b->data == NULL) {
            perror("realloc");
            exit(2);
        }
        b->capacity = capacity;
    }
    if (n > 0) memcpy(b->data + b->size, p, n);
    b->size += n;
}

static struct bytes read_all(FILE *in) {
    struct bytes b = {0};
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) append(&b, chunk, n);
    return b;
}

static const char *errno_name(int e) {
    switch (e) {
    case 0: return "0";
    case E2BIG: return "E2BIG";
    case EILSEQ: return "EILSEQ";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    default: return "other";
    }
}

static iconv_t open_or_exit(const char *to, const char *from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        fprintf(stderr, "iconv_open(%s, %s): %s\n", to, from, strerror(errno));
        exit(2);
    }
    return cd;
}

/* xorshift: the same rooms for the same seed on every machine */
static uint32_t next_random(uint32_t *state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

/* The input converted in one call without the flush, on a fresh descriptor. */
static struct bytes one_call(const char *from, const char *to, const unsigned char *in, size_t n) {
    struct bytes out = {0};
    iconv_t cd = open_or_exit(to, from);
    size_t room = 64 + 16 * n;
    unsigned char *buffer = malloc(room);
    char *ip = (char *)in;
    size_t il = n;
    char *op = (char *)buffer;
    size_t ol = room;
    iconv(cd, &ip, &il, &op, &ol);
    append(&out, buffer, room - ol);
    free(buffer);
    iconv_close(cd);
    return out;
}

static int stream(const char *from, const char *to, uint32_t seed, size_t max_room, const char *trace_path) {
    struct bytes input = read_all(stdin);
    struct bytes output = {0};
    FILE *trace = trace_path ? fopen(trace_path, "w") : NULL;
    const int ignoring = strstr(to, "//IGNORE") != NULL;
    iconv_t cd = open_or_exit(to, from);
    uint32_t random_state = seed ? seed : 1;
    size_t fed = 0;     /* input handed over so far */
    size_t taken = 0;   /* input consumed so far */
    int status = 0;
    unsigned char room_buffer[1 << 16];

    while (taken < input.size) {
        size_t piece = input.size - taken;
        size_t room = sizeof room_buffer;
        if (seed != 0) {
            if (fed <= taken) fed = taken + 1 + next_random(&random_state) % max_room;
            if (fed > input.size) fed = input.size;
            piece = fed - taken;
            room = 1 + next_random(&random_state) % max_room;
        }
        char *ip = (char *)input.data + taken;
        size_t il = piece;
        char *op = (char *)room_buffer;
        size_t ol = room;
        errno = 0;
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        const int e = r == (size_t)-1 ? errno : 0;
        const size_t consumed = piece - il;
        const size_t produced = room - ol;
        if (trace)
            fprintf(trace, "in %zu room %zu -> %s %s consumed %zu produced %zu\n", piece, room,
                    r == (size_t)-1 ? "-1" : "ok", errno_name(e), consumed, produced);
        if (r != (size_t)-1 && trace) fprintf(trace, "  irreversible %zu\n", r);
        append(&output, room_buffer, produced);
        taken += consumed;
        if (e == 0) continue;
        if (e == E2BIG) {
            if (!ignoring) {
                struct bytes expected = one_call(from, to, input.data, taken);
                if (expected.size != output.size || memcmp(expected.data, output.data, output.size) != 0) {
                    fprintf(stderr, "E2BIG after %zu input bytes: %zu output bytes, a conversion of that input gives %zu\n",
                            taken, output.size, expected.size);
                    free(expected.data);
                    status = 3;
                    break;
                }
                free(expected.data);
            }
            continue;
        }
        if (e == EINVAL && fed < input.size && seed != 0) {
            fed += 1 + next_random(&random_state) % max_room; /* the rest of the character comes next */
            continue;
        }
        if (e == EILSEQ && ignoring && (consumed > 0 || produced > 0)) continue;
        fprintf(stderr, "%s at input offset %zu\n", errno_name(e), taken);
        status = 1;
        break;
    }
    while (status == 0) {
        size_t room = seed != 0 ? next_random(&random_state) % max_room : sizeof room_buffer;
        char *op = (char *)room_buffer;
        size_t ol = room;
        size_t r = iconv(cd, NULL, NULL, &op, &ol);
        const int e = r == (size_t)-1 ? errno : 0;
        if (trace) fprintf(trace, "flush room %zu -> %s %s produced %zu\n", room, r == (size_t)-1 ? "-1" : "ok",
                           errno_name(e), room - ol);
        append(&output, room_buffer, room - ol);
        if (r != (size_t)-1) break;
        if (e != E2BIG) {
            fprintf(stderr, "flush: %s\n", errno_name(e));
            status = 1;
        }
    }
    fwrite(output.data, 1, output.size, stdout);
    iconv_close(cd);
    if (trace) fclose(trace);
    free(input.data);
    free(output.data);
    return status;
}

static size_t parse_hex(const char *text, unsigned char *out, size_t capacity) {
    size_t n = 0;
    while (text[0] && text[1] && n < capacity) {
        unsigned value;
        if (sscanf(text, "%2x", &value) != 1) break;
        out[n++] = (unsigned char)value;
        text += 2;
    }
    return n;
}

static void print_result(size_t r, int e, size_t consumed, const unsigned char *out, size_t produced) {
    printf(" -> %s %s consumed %zu out ", r == (size_t)-1 ? "-1" : "ok", errno_name(r == (size_t)-1 ? e : 0), consumed);
    for (size_t i = 0; i < produced; ++i) printf("%02x", out[i]);
    printf("\n");
}

static int script(const char *from, const char *to, int count, char **ops) {
    iconv_t cd = open_or_exit(to, from);
    for (int i = 0; i < count; ++i) {
        const char *op = ops[i];
        unsigned char in[256];
        unsigned char out[256];
        printf("%s", op);
        if (strcmp(op, "reset") == 0) {
            errno = 0;
            size_t r = iconv(cd, NULL, NULL, NULL, NULL);
            print_result(r, errno, 0, out, 0);
            continue;
        }
        size_t room = 64;
        const char *hex = NULL;
        if (strncmp(op, "flush:", 6) == 0) {
            room = strtoul(op + 6, NULL, 10);
            char *op_ptr = (char *)out;
            size_t ol = room;
            errno = 0;
            size_t r = iconv(cd, NULL, NULL, &op_ptr, &ol);
            print_result(r, errno, 0, out, room - ol);
            continue;
        }
        if (strncmp(op, "in:", 3) == 0) {
            hex = op + 3;
        } else if (strncmp(op, "room:", 5) == 0) {
            char *end = NULL;
            room = strtoul(op + 5, &end, 10);
            hex = end + 1;
        } else {
            fprintf(stderr, "unknown operation %s\n", op);
            return 2;
        }
        if (room > sizeof out) room = sizeof out;
        size_t n = parse_hex(hex, in, sizeof in);
        char *ip = (char *)in;
        size_t il = n;
        char *op_ptr = (char *)out;
        size_t ol = room;
        errno = 0;
        size_t r = iconv(cd, &ip, &il, &op_ptr, &ol);
        print_result(r, errno, n - il, out, room - ol);
    }
    iconv_close(cd);
    return 0;
}

struct thread_job {
    const char *from, *to;
    const struct bytes *input, *expected;
    uint32_t seed;
    int failed;
};

static void *convert_in_rooms(void *arg) {
    struct thread_job *job = arg;
    iconv_t cd = open_or_exit(job->to, job->from);
    struct bytes output = {0};
    uint32_t state = job->seed;
    size_t taken = 0;
    unsigned char room_buffer[16];
    for (int round = 0; round < 3 && !job->failed; ++round) {
        output.size = 0;
        taken = 0;
        while (taken < job->input->size) {
            char *ip = (char *)job->input->data + taken;
            size_t il = job->input->size - taken;
            char *op = (char *)room_buffer;
            size_t ol = 1 + next_random(&state) % sizeof room_buffer;
            const size_t room = ol;
            size_t r = iconv(cd, &ip, &il, &op, &ol);
            append(&output, room_buffer, room - ol);
            taken = (size_t)((unsigned char *)ip - job->input->data);
            if (r == (size_t)-1 && errno != E2BIG) {
                job->failed = 1;
                break;
            }
        }
        for (;;) {
            char *op = (char *)room_buffer;
            size_t ol = sizeof room_buffer;
            size_t r = iconv(cd, NULL, NULL, &op, &ol);
            append(&output, room_buffer, sizeof room_buffer - ol);
            if (r != (size_t)-1) break;
            if (errno != E2BIG) {
                job->failed = 1;
                break;
            }
        }
        if (output.size != job->expected->size || memcmp(output.data, job->expected->data, output.size) != 0)
            job->failed = 1;
    }
    free(output.data);
    iconv_close(cd);
    return NULL;
}

static int copy_file(const char *source, const char *destination) {
    FILE *in = fopen(source, "rb");
    if (in == NULL) {
        perror(source);
        return -1;
    }
    struct bytes b = read_all(in);
    fclose(in);
    FILE *out = fopen(destination, "wb");
    // An empty source (the "empty file planted" case) has no data to write.
    if (out == NULL || (b.size > 0 && fwrite(b.data, 1, b.size, out) != b.size) || fclose(out) != 0) {
        perror(destination);
        return -1;
    }
    free(b.data);
    return 0;
}

static int threads(const char *from, const char *to, int count, const char *plant_source, const char *plant_destination) {
    struct bytes input = read_all(stdin);
    struct bytes expected = one_call(from, to, input.data, input.size);
    {
        /* one_call leaves out the flush: add it */
        iconv_t cd = open_or_exit(to, from);
        char *ip = (char *)input.data;
        size_t il = input.size;
        size_t room = 64 + 16 * input.size;
        unsigned char *buffer = malloc(room);
        char *op = (char *)buffer;
        size_t ol = room;
        iconv(cd, &ip, &il, &op, &ol);
        iconv(cd, NULL, NULL, &op, &ol);
        expected.size = 0;
        append(&expected, buffer, room - ol);
        free(buffer);
        iconv_close(cd);
    }
    /* Kept open until the end, so that every descriptor below shares this one's steps. */
    iconv_t keeper = open_or_exit(to, from);
    if (plant_source != NULL && copy_file(plant_source, plant_destination) != 0) return 2;
    pthread_t ids[64];
    struct thread_job jobs[64];
    if (count > 64) count = 64;
    for (int i = 0; i < count; ++i) {
        jobs[i] = (struct thread_job){from, to, &input, &expected, (uint32_t)(i + 1) * 2654435761u, 0};
        pthread_create(&ids[i], NULL, convert_in_rooms, &jobs[i]);
    }
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        pthread_join(ids[i], NULL);
        failed |= jobs[i].failed;
    }
    iconv_close(keeper);
    free(input.data);
    free(expected.data);
    if (failed) fprintf(stderr, "a thread's output differs from one call's\n");
    return failed ? 3 : 0;
}

static int names(void) {
    char line[4096];
    int failed = 0;
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        if (line[0] == '\0') continue;
        iconv_t from = iconv_open("UTF-8", line);
        iconv_t to = iconv_open(line, "UTF-8");
        if (from == (iconv_t)-1 || to == (iconv_t)-1) {
            printf("%s: %s%s%s failed\n", line, from == (iconv_t)-1 ? "from" : "",
                   from == (iconv_t)-1 && to == (iconv_t)-1 ? "/" : "", to == (iconv_t)-1 ? "to" : "");
            failed = 1;
        }
        if (from != (iconv_t)-1) iconv_close(from);
        if (to != (iconv_t)-1) iconv_close(to);
    }
    return failed;
}

int main(int argc, char **argv) {
    if (argc >= 6 && strcmp(argv[1], "stream") == 0)
        return stream(argv[2], argv[3], (uint32_t)strtoul(argv[4], NULL, 10), strtoul(argv[5], NULL, 10),
                      argc > 6 ? argv[6] : NULL);
    if (argc >= 4 && strcmp(argv[1], "script") == 0) return script(argv[2], argv[3], argc - 4, argv + 4);
    if (argc == 5 && strcmp(argv[1], "threads") == 0) return threads(argv[2], argv[3], atoi(argv[4]), NULL, NULL);
    if (argc == 7 && strcmp(argv[1], "plant") == 0)
        return threads(argv[2], argv[3], atoi(argv[4]), argv[5], argv[6]);
    if (argc == 2 && strcmp(argv[1], "names") == 0) return names();
    fprintf(stderr, "usage: gconv_iconv_driver stream FROM TO SEED MAXROOM [TRACE] | script FROM TO OP... | "
                    "threads FROM TO N | plant FROM TO N SOURCE DESTINATION | names\n");
    return 2;
}
