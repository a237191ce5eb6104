#!/usr/bin/env node
// One DOSBox-X session, headless (the emulators package's WebAssembly
// build, in this process):
//
//     node session.js JOB.json
//
// The job: {"conf": dosbox.conf text with its [autoexec], "sentinel": a
// path in the emulator's file system, "seconds": N, "paths": [{"host":
// PATH, "emu": NAME}, ...]}. Each host path, a folder with all its files
// or one file (an image), goes into the emulator's file system as NAME, so
// that the autoexec mounts or imgmounts NAME. The session ends when the
// autoexec has written the sentinel: every file then under a NAME is
// written back to its host path where its bytes changed, a file DOS
// deleted is deleted, and the emulator is stopped. What DOS shows on its
// console goes to standard output.
//
// Status: 0 the sentinel came; 3 it did not within the seconds; 4 the
// emulator failed (its error on standard error); 2 a bad job.
'use strict';

const fs = require('fs');
const path = require('path');

const DIST = path.join(__dirname, 'node_modules', 'emulators', 'dist');
const POLL_MS = 50;
const READBACK_MS = 10000; // for a machine that failed

function fail(code, msg) {
    process.stderr.write('session.js: ' + msg + '\n');
    process.exit(code);
}

// [emulator path, host path] of every file the job sends.
function jobFiles(paths) {
    const out = [];
    const walk = (host, emu) => {
        if (fs.statSync(host).isDirectory()) {
            for (const name of fs.readdirSync(host))
                walk(path.join(host, name), emu + '/' + name);
        } else {
            out.push([emu, host]);
        }
    };
    for (const p of paths) walk(p.host, p.emu);
    return out;
}

// Paths of the files in the emulator's tree, but its own .jsdos.
function treeFiles(node, rel, out) {
    for (const n of node.nodes || []) {
        const sub = rel ? rel + '/' + n.name : n.name;
        if (n.nodes !== null) {
            if (sub !== '.jsdos') treeFiles(n, sub, out);
        } else {
            out.push(sub);
        }
    }
    return out;
}

function findFile(node, parts) {
    for (const p of parts) {
        node = (node.nodes || []).find((n) => n.name === p);
        if (!node) return false;
    }
    return node.nodes === null;
}

// The host path of an emulator path, by the job's names.
function hostPath(paths, emu) {
    for (const p of paths) {
        if (emu === p.emu) return p.host;
        if (emu.startsWith(p.emu + '/')) return path.join(p.host, emu.slice(p.emu.length + 1));
    }
    return null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function readBack(ci, job, sent, done) {
    const now = treeFiles(await ci.fsTree(), '', []);
    for (const emu of now) {
        const dest = hostPath(job.paths, emu);
        if (emu === job.sentinel || dest === null) continue;
        const data = Buffer.from(await ci.fsReadFile(emu));
        if (fs.existsSync(dest) && data.equals(fs.readFileSync(dest))) continue;
        fs.mkdirSync(path.dirname(dest), { recursive: true });
        fs.writeFileSync(dest, data);
    }
    const left = new Set(now);
    for (const [emu, host] of sent)
        if (!left.has(emu)) fs.rmSync(host, { force: true });
    done.value = true;
}

async function main() {
    let job;
    try {
        job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
    } catch (e) {
        fail(2, 'usage: session.js JOB.json (' + e.message + ')');
    }
    if (!fs.existsSync(path.join(DIST, 'emulators.js')))
        fail(2, 'the emulators package is not installed in ' + __dirname);
    const deadline = Date.now() + job.seconds * 1000;

    // The package's only export is the global it sets.
    require(path.join(DIST, 'emulators.js'));
    const emulators = globalThis.emulators;
    emulators.pathPrefix = DIST + '/';

    const sent = jobFiles(job.paths);
    // Each file's bytes in an ArrayBuffer of their own: the transport hands
    // the whole buffer over, and a small Buffer is a slice of a shared pool.
    const init = [job.conf];
    for (const [emu, host] of sent)
        init.push({ path: emu, contents: new Uint8Array(fs.readFileSync(host)) });

    // A trap in the WebAssembly ends the machine; it comes as an exception
    // or, from inside the emulator's loop, as an error it prints.
    let trap = null;
    const trapped = (text) => /RuntimeError|Aborted\(/.test(text);
    process.on('uncaughtException', (e) => { trap = trap || e; });
    process.on('unhandledRejection', (e) => { trap = trap || e; });
    const printErr = console.error;
    console.error = (...args) => {
        const text = args.map(String).join(' ');
        if (trapped(text)) trap = trap || text;
        printErr(...args);
    };

    const ci = await emulators.dosboxXNode(init);
    ci.events().onStdout((m) => process.stdout.write(m));
    ci.events().onMessage((type, ...args) => {
        const text = args.join(' ');
        if (type !== 'error') return;
        if (trapped(text)) trap = trap || text;
        process.stderr.write(text + '\n');
    });

    const want = job.sentinel.split('/');
    let status = 0, why = '';
    for (;;) {
        if (trap) {
            status = 4;
            why = 'the emulator failed: ' + (trap.stack || trap);
            break;
        }
        if (Date.now() > deadline) {
            status = 3;
            why = 'no ' + job.sentinel + ' after ' + job.seconds + ' s';
            break;
        }
        if (findFile(await ci.fsTree(), want)) break;
        await sleep(POLL_MS);
    }
    // What DOS wrote is read back even from a session that failed: its file
    // system outlives the machine (given some seconds, should it not answer).
    const done = { value: false };
    if (status)
        await Promise.race([readBack(ci, job, sent, done), sleep(READBACK_MS)]);
    else
        await readBack(ci, job, sent, done);
    if (status) fail(status, why + (done.value ? '' : ' (files not read back)'));
    if (trap) fail(4, 'the emulator failed after the sentinel: ' + (trap.stack || trap));
    await ci.exit();
    process.exit(0);
}

main().catch((e) => fail(4, 'the emulator failed: ' + (e.stack || e)));
