// A CUPS scheduler of the test's own with the cups-pdf queue FotaroPDF, as the
// C++ tests' private cupsd: configuration, spool and logs in a temporary
// folder, a free loopback port, stopped by its pid. cups-pdf writes files only
// for a scheduler running as root; unavailable says why it cannot run.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, chmodSync, constants, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

function freePort() {
    return new Promise((resolve) => {
        const server = createServer().listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

function accepts(port) {
    return new Promise((resolve) => {
        const socket = connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
        socket.on('error', () => resolve(false));
    });
}

function installed() {
    try {
        accessSync('/usr/sbin/cupsd', constants.X_OK);
        accessSync('/usr/lib/cups/backend/cups-pdf', constants.F_OK);
        return true;
    } catch {
        return false;
    }
}

export async function startCupsd() {
    if (process.getuid() !== 0) return { unavailable: 'cups-pdf writes files only for a scheduler running as root' };
    if (!installed()) return { unavailable: 'cupsd or the cups-pdf backend is not installed' };
    const dir = mkdtempSync(join(tmpdir(), 'fotaro-web-cupsd-'));
    chmodSync(dir, 0o755);  // filters run as the lp user
    for (const sub of ['spool', 'cache', 'state', 'log', 'tmp']) mkdirSync(join(dir, sub));
    chmodSync(join(dir, 'tmp'), 0o1777);
    const port = await freePort();
    const server = `127.0.0.1:${port}`;
    writeFileSync(join(dir, 'cupsd.conf'), `Listen ${server}\nWebInterface No\nBrowsing No\nDefaultAuthType None\n`
        + 'LogLevel info\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n'
        + '<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n</Policy>\n');
    writeFileSync(join(dir, 'cups-files.conf'), `ServerRoot ${dir}\nStateDir ${dir}/state\nCacheDir ${dir}/cache\n`
        + `RequestRoot ${dir}/spool\nTempDir ${dir}/tmp\nAccessLog ${dir}/log/access_log\n`
        + `ErrorLog ${dir}/log/error_log\nPageLog ${dir}/log/page_log\n`);
    // Job ids of its own, apart from those of schedulers of parallel tests.
    writeFileSync(join(dir, 'cache', 'job.cache'), `NextJobId ${(process.pid % 20000) * 100 + 50}\n`);
    const child = spawn('/usr/sbin/cupsd', ['-f', '-c', join(dir, 'cupsd.conf'), '-s', join(dir, 'cups-files.conf')],
        { stdio: 'ignore', detached: true });
    const stop = async () => {
        child.kill('SIGTERM');
        await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
        rmSync(dir, { recursive: true, force: true });
    };
    for (let i = 0; i < 200 && !(await accepts(port)); ++i) await sleep(50);
    const added = spawnSync('lpadmin', ['-p', 'FotaroPDF', '-E', '-v', 'cups-pdf:/', '-P',
        '/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd', '-o', 'Label=1'], { env: { ...process.env, CUPS_SERVER: server } });
    if (!(await accepts(port)) || added.status !== 0) {
        await stop();
        return { unavailable: 'the private cupsd did not start or refused the FotaroPDF queue' };
    }
    return { server, stop };
}
