#include "registry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dirutil.h"
#include "kesp.h"

static FileEntry *buckets[1024];

FileEntry *newentry()
{
    FileEntry *e = (FileEntry *)calloc(1, sizeof(FileEntry));
    if (!e) {
        fputs("Memory allocation error.\n", stderr);
        quit(1);
    }
    return e;
}

static bool samefile(const FileEntry *m, const FileEntry *e)
{
    return m->found.size == e->found.size && m->found.date == e->found.date &&
           m->found.time == e->found.time && strcmp(m->found.name, e->found.name) == 0;
}

// Whether the file m stands for, or one of its later copies, was met in dir.
static bool metin(const FileEntry *m, const char *dir)
{
    if (strcmp(m->dir, dir) == 0)
        return true;
    for (const FileEntry *c = m->copies; c; c = c->next)
        if (strcmp(c->dir, dir) == 0)
            return true;
    return false;
}

int regfile(const SearchRec *rec)
{
    unsigned b = namehash(rec->name, 1024);
    FileEntry *e = newentry();
    e->found.date = rec->date;
    e->found.time = rec->time;
    e->found.size = rec->size;
    for (unsigned i = 0; i < NAMECAP - 1 && rec->name[i]; i++)
        e->found.name[i] = rec->name[i]; // the last byte stays NUL

    char *dir = curdir();
    size_t size = strlen(dir) + 1;
    e->dir = (char *)calloc(size, 1);
    if (!e->dir) {
        fputs("Memory allocation error.\n", stderr);
        quit(1);
    }
    memcpy(e->dir, dir, size);
    free(dir);

    FileEntry **link = &buckets[b];
    for (FileEntry *m = *link; m; link = &m->next, m = m->next) {
        if (!samefile(m, e))
            continue;
        // Met here before (overlapping path arguments): the same file, not a copy.
        if (metin(m, e->dir)) {
            free(e->dir);
            free(e);
            return REG_SEEN;
        }
        if (!m->reported) {
            listline(firstpfx, m->dir, m->found.name);
            m->reported = 1;
            totals.blisted += m->found.size;
            totals.nlisted++;
        }
        e->next = m->copies;
        m->copies = e;
        return REG_COPY;
    }
    *link = e;
    return REG_NEW;
}
