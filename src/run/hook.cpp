// The test build's hook: at each step of a later copy's proof and act, the
// program that KESPRUN_HOOK names runs and is waited for, so that a test
// can change the files at exactly that step.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "run/run.h"

extern char **environ;

void hook(const char *step, uint32_t line)
{
    const char *prog = getenv("KESPRUN_HOOK");
    if (!prog || !*prog)
        return;
    char number[16];
    snprintf(number, sizeof number, "%lu", (unsigned long)line + 1);
    char *argv[] = {(char *)prog, (char *)step, number, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
}
