/*
 * Runs one command (or a list of commands) and reports its wall time and peak
 * resident memory, for the benchmark driver.
 *
 *   runone [-i infile] [-o outfile] [-l listfile] [-- cmd args...]
 *
 * The child's standard input is infile (default /dev/null) and its standard
 * output outfile (default /dev/null); standard error is inherited. With -l,
 * each line of listfile is one command whose arguments are separated by the
 * byte 0x1F; the commands run one after another and the report covers all.
 *
 * Report, one line on standard output:
 *   <wall seconds> <peak RSS in KiB, highest of all children> <failed children>
 *
 * The runner is small and built static, and it starts children with
 * posix_spawn (a vfork-like clone), so the peak RSS the kernel records for a
 * child is the child's own and not inflated by a large parent.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static const char *in_path = "/dev/null";
static const char *out_path = "/dev/null";
static long peak_kib;
static int failures;

static void die(const char *what) {
    fprintf(stderr, "runone: %s: %s\n", what, strerror(errno));
    exit(125);
}

/* Runs argv to completion; adds to the failure count on a non-zero status. */
static void run(char **argv) {
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) die("file actions");
    posix_spawn_file_actions_addopen(&fa, 0, in_path, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        fprintf(stderr, "runone: cannot run %s: %s\n", argv[0], strerror(errno));
        exit(126);
    }
    int status;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) die("wait4");
    if (ru.ru_maxrss > peak_kib) peak_kib = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures++;
}

/* Runs every line of the list file as a command with 0x1F-separated arguments. */
static void run_list(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) die(path);
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    char *args[256];
    while ((len = getline(&line, &cap, f)) > 0) {
        if (line[len - 1] == '\n') line[--len] = '\0';
        if (len == 0) continue;
        int n = 0;
        char *p = line;
        args[n++] = p;
        for (; *p; p++)
            if (*p == '\x1f') {
                *p = '\0';
                if (n == 255) {
                    fprintf(stderr, "runone: too many arguments\n");
                    exit(125);
                }
                args[n++] = p + 1;
            }
        args[n] = NULL;
        run(args);
    }
    free(line);
    fclose(f);
}

int main(int argc, char **argv) {
    const char *list = NULL;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        if (i + 1 >= argc) break;
        if (strcmp(argv[i], "-i") == 0)
            in_path = argv[++i];
        else if (strcmp(argv[i], "-o") == 0)
            out_path = argv[++i];
        else if (strcmp(argv[i], "-l") == 0)
            list = argv[++i];
        else
            break;
    }
    if (!list && i >= argc) {
        fprintf(stderr, "usage: runone [-i in] [-o out] [-l list] [-- cmd args...]\n");
        return 125;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (list)
        run_list(list);
    else
        run(argv + i);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("%.6f %ld %d\n", wall, peak_kib, failures);
    return 0;
}
