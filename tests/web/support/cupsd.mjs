// A CUPS scheduler of the tests' own with the cups-pdf queue FotaroPDF:
// configuration, spool and logs in a temporary folder, listening on a free
// loopback port. The program is pointed at it through CUPS_SERVER; the
// machine's own scheduler is never touched. Stopped by its pid.
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { promisify } from 'node:util';
import { openBrowser } from './browser.mjs';
import { startFotaro, waitFor } from './fotaro.mjs';

const run = promisify(execFile);
const CUPS_PDF_PPD = '/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd';
export const PDF_PRINTER = 'FotaroPDF';

function executable(path) {
    try {
        accessSync(path, constants.X_OK);
        return true;
    } catch {
        return false;
    }
}

// Why these tests cannot print to PDF here, or empty text.
export function cupsdUnavailable() {
    if (process.geteuid() !== 0) return 'cups-pdf writes files only for a scheduler running as root';
    if (!executable('/usr/sbin/cupsd') || !executable('/usr/lib/cups/backend/cups-pdf') || !executable('/usr/bin/pdfinfo'))
        return 'cupsd, cups-pdf or pdfinfo is not installed (scripts/install-deps.sh --tests)';
    return '';
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = createServer();
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

function writeConfiguration(dir, server) {
    writeFileSync(join(dir, 'cupsd.conf'), [
        `Listen ${server}`, 'WebInterface No', 'Browsing No', 'DefaultAuthType None', 'LogLevel info',
        '<Location />', '  Order allow,deny', '  Allow all', '</Location>',
        '<Policy default>', '  <Limit All>', '    Order allow,deny', '    Allow all', '  </Limit>', '</Policy>', '',
    ].join('\n'));
    writeFileSync(join(dir, 'cups-files.conf'), [
        `ServerRoot ${dir}`, `StateDir ${dir}/state`, `CacheDir ${dir}/cache`, `RequestRoot ${dir}/spool`,
        `TempDir ${dir}/tmp`, `AccessLog ${dir}/log/access_log`, `ErrorLog ${dir}/log/error_log`,
        `PageLog ${dir}/log/page_log`, '',
    ].join('\n'));
    // Job ids of its own: cups-pdf writes every scheduler's PDFs into the same ~/PDF.
    writeFileSync(join(dir, 'cache', 'job.cache'), `NextJobId ${(process.pid % 20000) * 100 + 1}\n`);
}

// Starts the scheduler with the FotaroPDF queue. Answers { server, jobPdf(id), stop() }.
export async function startPrivateCupsd() {
    const dir = mkdtempSync(join(tmpdir(), 'fotaro-web-cupsd-'));
    // Filters run as the lp user: the folders must be open to it.
    chmodSync(dir, 0o755);
    for (const sub of ['spool', 'cache', 'state', 'log', 'tmp']) mkdirSync(join(dir, sub));
    chmodSync(join(dir, 'tmp'), 0o1777);
    const server = `127.0.0.1:${await freePort()}`;
    writeConfiguration(dir, server);
    const child = spawn('/usr/sbin/cupsd', ['-f', '-c', join(dir, 'cupsd.conf'), '-s', join(dir, 'cups-files.conf')], {
        detached: true, stdio: 'ignore',
    });
    let exited = false;
    child.on('exit', () => { exited = true; });
    const env = { ...process.env, CUPS_SERVER: server };
    const stop = async () => {
        if (!exited) {
            child.kill('SIGTERM');
            await waitFor('cupsd to end', () => exited, 10000).catch(() => child.kill('SIGKILL'));
        }
        rmSync(dir, { recursive: true, force: true });
    };
    try {
        await waitFor('the private cupsd', async () => {
            if (exited) throw new Error(`cupsd ended at start; see ${dir}/log/error_log`);
            return run('lpstat', ['-r'], { env }).then(({ stdout }) => stdout.includes('is running'), () => false);
        });
        await run('lpadmin', ['-p', PDF_PRINTER, '-E', '-v', 'cups-pdf:/', '-P', CUPS_PDF_PPD, '-o', 'Label=1'], { env });
    } catch (error) {
        await stop();
        throw error;
    }

    return {
        server,
        // The PDF cups-pdf wrote for the job, once the job has completed (at most 20 s).
        async jobPdf(jobId) {
            await waitFor(`job ${jobId} to complete`, () => run('lpstat', ['-W', 'completed', '-o', PDF_PRINTER], { env })
                .then(({ stdout }) => stdout.split('\n').some((line) => line.startsWith(`${PDF_PRINTER}-${jobId} `)), () => false),
            20000);
            const out = join(userInfo().homedir, 'PDF');
            return waitFor(`the PDF of job ${jobId}`, () => {
                const files = existsSync(out) ? readdirSync(out) : [];
                const name = files.find((file) => file.startsWith(`job_${jobId}-`) && file.endsWith('.pdf'));
                return name && join(out, name);
            }, 5000);
        },
        stop,
    };
}

// Pages and the first page's size in points, as pdfinfo reads them.
export async function pdfFacts(file) {
    const { stdout } = await run('pdfinfo', [file]);
    const pages = /Pages:\s+(\d+)/.exec(stdout);
    const size = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(stdout);
    return { pages: pages ? Number(pages[1]) : 0, width: size ? Number(size[1]) : 0, height: size ? Number(size[2]) : 0 };
}

// One private cupsd, the program printing to it and the browser, shared among
// the tests of a file. Nothing starts where this machine cannot print to PDF:
// `unavailable` then says why.
export function sharePrinterProgramAndBrowser() {
    const shared = { unavailable: cupsdUnavailable(), cupsd: null, fotaro: null, browser: null };
    before(async () => {
        if (shared.unavailable) return;
        shared.cupsd = await startPrivateCupsd();
        shared.fotaro = await startFotaro({ env: { CUPS_SERVER: shared.cupsd.server } });
        shared.browser = await openBrowser();
    });
    after(async () => {
        await shared.browser?.close();
        await shared.fotaro?.stop();
        await shared.cupsd?.stop();
    });
    return shared;
}
