// Runs one test program and fails it when it leaves processes behind. As a child
// subreaper this process adopts whatever the test started and did not end; once the test
// has exited, each adopted process still running is named, killed and reaped, so that
// none keeps the test's output open or outlives the run.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxLeft = 256 };

static volatile pid_t test_pid = -1;

static void forward(int sig) {
    if (test_pid > 0) kill(test_pid, sig);
}

static void reap_ended(void) {
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

// The live processes whose parent is now this one.
static int adopted(pid_t* out, int max) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    const pid_t self = getpid();
    struct dirent* entry;
    while ((entry = readdir(proc)) && count < max) {
        char* end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        char path[64], line[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* stat = fopen(path, "r");
        if (!stat) continue;
        size_t n = fread(line, 1, sizeof line - 1, stat);
        fclose(stat);
        line[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold any character, so parse after the last ')'.
        char* close = strrchr(line, ')');
        char state;
        long ppid;
        if (!close || sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == self && state != 'Z') out[count++] = (pid_t)pid;
    }
    closedir(proc);
    return count;
}

static void describe(pid_t pid) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    size_t n = 0;
    FILE* cmdline = fopen(path, "r");
    if (cmdline) {
        n = fread(text, 1, sizeof text - 1, cmdline);
        fclose(cmdline);
    }
    for (size_t i = 0; i + 1 < n; ++i)
        if (text[i] == '\0') text[i] = ' ';
    text[n] = '\0';
    fprintf(stderr, "test-launcher:   pid %d: %s\n", pid, n ? text : "?");
}

static void pause_briefly(void) {
    struct timespec step = {0, 10 * 1000 * 1000};
    nanosleep(&step, NULL);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <test program> [arguments...]\n", argv[0]);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("test-launcher: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = forward;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGHUP, &action, NULL);

    pid_t child = fork();
    if (child < 0) {
        perror("test-launcher: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        fprintf(stderr, "test-launcher: cannot run %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    test_pid = child;

    int status = 0;
    for (;;) {
        int any_status;
        pid_t ended = waitpid(-1, &any_status, 0);
        if (ended == child) {
            status = any_status;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            perror("test-launcher: waitpid");
            return 2;
        }
    }
    test_pid = -1;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // A process the test stopped may take a moment to exit: wait for that, up to two
    // seconds, before calling it left behind.
    pid_t left[kMaxLeft];
    int count = 0;
    for (int turn = 0; turn < 200; ++turn) {
        reap_ended();
        count = adopted(left, kMaxLeft);
        if (count == 0) break;
        pause_briefly();
    }
    if (count == 0) {
        reap_ended();
        return code;
    }

    fprintf(stderr, "test-launcher: %s left %d process%s running:\n", argv[1], count,
            count == 1 ? "" : "es");
    for (int i = 0; i < count; ++i) describe(left[i]);
    // Killing one may hand its own children to this process: repeat until none is left.
    for (int turn = 0; count > 0 && turn < 500; ++turn) {
        for (int i = 0; i < count; ++i) kill(left[i], SIGKILL);
        pause_briefly();
        reap_ended();
        count = adopted(left, kMaxLeft);
    }
    // adopted() passes over a process that has just become a zombie: reap it, or it
    // would outlive this launcher until init came round to it.
    reap_ended();
    return code != 0 ? code : 1;
}
