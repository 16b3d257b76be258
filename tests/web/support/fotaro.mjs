// The built fotaro program (or fotaro-demo) run as a user runs it in browser
// mode: a temporary HOME, runtime and temporary folder, no display, a recording
// xdg-open first on PATH (then the system's programs, GIMP and Krita left
// out), and its output in a file. Started once per test file and stopped by its pid.
import { spawn } from 'node:child_process';
import {
  closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, realpathSync, rmSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const STARTUP_LIMIT_MS = 30000;

function builtProgram(variable) {
  const binary = process.env[variable];
  if (!binary || !existsSync(binary)) throw new Error(`${variable} does not name the built program: ${binary}`);
  return binary;
}

export function fotaroBinary() {
  return builtProgram('FOTARO_BINARY');
}

// Fotaro with the RunningHub simulator in demo mode in the same process.
export function fotaroDemoBinary() {
  return builtProgram('FOTARO_DEMO_BINARY');
}

function readText(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

async function waitFor(what, check, limitMs = STARTUP_LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The programs the program would take for an installed editor of the machine's
// own (it looks for these names on PATH); a test puts its own stand-ins first on PATH.
const MACHINE_EDITORS = /^(gimp|krita)([-.].*)?$/;

// A folder of links to the programs of /usr/bin and /bin but the editors, so
// the tests run the same whether or not the machine has GIMP or Krita.
function linkSystemPrograms(folder) {
  mkdirSync(folder, { mode: 0o700 });
  const linked = new Set();
  for (const system of ['/usr/bin', '/bin']) {
    const real = realpathSync(system);
    for (const name of readdirSync(real)) {
      if (MACHINE_EDITORS.test(name) || linked.has(name)) continue;
      linked.add(name);
      symlinkSync(join(real, name), join(folder, name));
    }
  }
}

export async function startFotaro({ env = {}, binary = fotaroBinary(), args = [] } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'fotaro-web-'));
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  const bin = join(root, 'bin');
  const temporary = join(root, 'tmp');
  for (const folder of [home, runtime, bin, temporary]) mkdirSync(folder, { mode: 0o700 });
  const system = join(root, 'system');
  linkSystemPrograms(system);
  const opened = join(root, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  const outputFile = join(root, 'output.txt');
  const output = openSync(outputFile, 'w');
  const programEnv = {
    PATH: `${bin}:${system}`, HOME: home, XDG_RUNTIME_DIR: runtime, TMPDIR: temporary, LANG: 'C.UTF-8', ...env,
  };
  const child = spawn(binary, args, { env: programEnv, stdio: ['ignore', output, output] });
  closeSync(output);
  let exited = false;
  child.on('exit', () => { exited = true; });

  const [port, token] = await waitFor('the backend port', () => {
    if (exited) throw new Error(`fotaro exited at start:\n${readText(outputFile)}`);
    const found = /backend starting host=127\.0\.0\.1 port=(\d+) pid=\d+ url=\S+\?token=([0-9a-f]+)/.exec(readText(outputFile));
    return found && [Number(found[1]), found[2]];
  });
  const baseUrl = `http://127.0.0.1:${port}`;
  await waitFor('the health answer', async () => {
    try {
      return (await fetch(`${baseUrl}/api/health`)).ok;
    } catch {
      return false;
    }
  });

  return {
    baseUrl,
    token,
    // The address the program opens its interface at: it sets the token cookie.
    interfaceUrl: `${baseUrl}/?token=${token}`,
    // A request of the tests themselves, as a script of the user makes it.
    request(path, init = {}) {
      return fetch(`${baseUrl}${path}`, { ...init, headers: { ...(init.headers || {}), 'X-Fotaro-Token': token } });
    },
    // Gives a page's browser context the cookie the interface address sets,
    // for pages opened at another address (the editor).
    async grantCookie(page) {
      await page.context().addCookies([{ name: `fotaro_token_${port}`, value: token, url: baseUrl, httpOnly: true, sameSite: 'Strict' }]);
    },
    home,
    // Starts the program once more as the same user (a later launch, e.g. a
    // file manager's "open with"); resolves to its exit code and output.
    launchAgain(laterArgs = []) {
      return new Promise((resolve, reject) => {
        const later = spawn(binary, laterArgs, { env: programEnv, stdio: ['ignore', 'pipe', 'pipe'] });
        let text = '';
        later.stdout.on('data', (data) => { text += data; });
        later.stderr.on('data', (data) => { text += data; });
        const limit = setTimeout(() => later.kill('SIGKILL'), STARTUP_LIMIT_MS);
        later.on('error', reject);
        later.on('close', (code) => {
          clearTimeout(limit);
          resolve({ code, output: text });
        });
      });
    },
    // The folder first on the program's PATH.
    bin,
    dataDir: join(home, '.local/share/Fotaro'),
    output: () => readText(outputFile),
    // Addresses the program handed to the desktop's browser, one per line.
    opened: () => readText(opened).split('\n').filter(Boolean),
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const end = Date.now() + 5000;
        while (!exited && Date.now() < end) await sleep(50);
        if (!exited) child.kill('SIGKILL');
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export { waitFor };
