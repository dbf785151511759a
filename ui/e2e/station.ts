// A real gate-station for the browser tests: a private home, the fixture
// repository, the process itself started with --headless, its loopback
// address read from the line it prints, and every process it led to ended
// by pid (the watchdog and any station the watchdog started again).
//
//   const home = new StationHome();
//   const fixture = home.fixture({ seed: true });   // provisioned, snapshot in the clone
//   await home.publish({}, "rev-2");                 // a newer snapshot for the next pass
//   const station = await RunningStation.start(home);
//   await station.invoke("get_sync_status");
//   await station.stop();                           // SIGTERM, orderly exit
//   home.remove();

import { spawn, execFile, execFileSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect } from "vitest";

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run through CTest or make bench)`);
  return value;
}

export interface Fixture {
  origin: string; // file:// URL of the origin repository
  gate: string;
  card: string; // an RFID card admitted at the gate
  name: string; // its holder
  revision: string;
}

export interface FixtureOptions {
  participants?: number;
  seed?: boolean;
  varied?: boolean;
  gate?: string;
  fromDisk?: boolean;
  allListed?: boolean;
}

export type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

export class StationHome {
  readonly dir = mkdtempSync(join(tmpdir(), "gate-e2e-"));
  /** Variables added to the station's environment (e.g. GATE_ADMIN_PASSWORD_SHA256). */
  readonly extraEnv: Record<string, string> = {};

  get syncDir(): string {
    return join(this.dir, "data", "id.velastor.gate-desktop", "access-sync");
  }

  /**
   * The origin repository; with `seed`, the home as after a first successful
   * sync of it (`fromDisk`: as after a copy from a disk, never synced;
   * `gate`: configured for that gate). `varied`: the operator tests' event;
   * `allListed`: every generated participant shown in the roster table.
   */
  fixture(options: FixtureOptions = {}): Fixture {
    const out = execFileSync(required("GATE_E2E_FIXTURE"), this.fixtureArgs(options), { encoding: "utf8", maxBuffer: 1 << 20 });
    return JSON.parse(out) as Fixture;
  }

  /**
   * Commits the generated event of `options` again on top of the origin's
   * branch, as the revision `revision`: the station's next pass activates
   * it. Runs beside the test (the generator is not waited for in a block).
   */
  publish(options: FixtureOptions, revision: string): Promise<void> {
    const args = [...this.fixtureArgs({ ...options, seed: false }), "--revision", revision];
    return new Promise((resolve, reject) =>
      execFile(required("GATE_E2E_FIXTURE"), args, { maxBuffer: 1 << 20 }, (error) => (error ? reject(error) : resolve())),
    );
  }

  private fixtureArgs(options: FixtureOptions): string[] {
    const args = [join(this.dir, "fixture")];
    if (options.participants) args.push("--participants", String(options.participants));
    if (options.allListed) args.push("--all-listed");
    if (options.varied) args.push("--varied");
    if (options.gate) args.push("--gate", options.gate);
    if (options.fromDisk) args.push("--from-disk");
    if (options.seed) {
      mkdirSync(this.syncDir, { recursive: true });
      args.push("--seed", this.syncDir);
    }
    return args;
  }

  env(): NodeJS.ProcessEnv {
    const env: NodeJS.ProcessEnv = { ...process.env };
    for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "GATE_STATION_TRANSPORT", "GATE_STATION_PORT", "GATE_STATION_TOKEN", "DEV"]) {
      delete env[name];
    }
    return {
      ...env,
      HOME: join(this.dir, "home"),
      XDG_DATA_HOME: join(this.dir, "data"),
      XDG_CONFIG_HOME: join(this.dir, "config"),
      XDG_DESKTOP_DIR: join(this.dir, "home", "Desktop"),
      VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY: "1",
      GATE_TEST_WATCHDOG_TIMING: "100,300",
      ...this.extraEnv,
    };
  }

  /** Every process id the watchdog log names (watchdogs and relaunched stations). */
  loggedPids(): number[] {
    const log = join(this.syncDir, "logs", "watchdog.log");
    if (!existsSync(log)) return [];
    return [...readFileSync(log, "utf8").matchAll(/\(pid (\d+)\)/g)].map((m) => Number(m[1]));
  }

  remove(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export class RunningStation {
  readonly startedAt: number;
  port = 0;
  token = "";
  private out = "";
  private exited: Promise<number | null>;

  private constructor(
    readonly home: StationHome,
    readonly child: ChildProcess,
  ) {
    this.startedAt = performance.now();
    child.stdout!.setEncoding("utf8").on("data", (chunk: string) => (this.out += chunk));
    child.stderr!.setEncoding("utf8").on("data", (chunk: string) => (this.out += chunk));
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(signal ? null : code)));
  }

  /** Starts `gate-station --headless` and resolves once it printed its operator line. */
  static async start(home: StationHome, timeoutMs = 60_000): Promise<RunningStation> {
    const child = spawn(required("GATE_STATION_EXE"), ["--headless"], { env: home.env(), stdio: ["ignore", "pipe", "pipe"] });
    const station = new RunningStation(home, child);
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const m = /Operator UI: http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})\n/.exec(station.out);
      if (m) {
        station.port = Number(m[1]);
        station.token = m[2];
        return station;
      }
      if (child.exitCode !== null || Date.now() > deadline) {
        station.kill();
        throw new Error(`the station did not serve:\n${station.out}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  get origin(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  /** The address the station prints: the page, which keeps the token in its tab and leaves "/" in the address bar. */
  get operatorUrl(): string {
    return `${this.origin}/?token=${this.token}`;
  }

  get output(): string {
    return this.out;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<Envelope> {
    const response = await fetch(`${this.origin}/ipc`, {
      method: "POST",
      headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }),
    });
    return (await response.json()) as Envelope;
  }

  /** SIGTERM and the orderly exit's status; whatever it led to is ended too. */
  async stop(): Promise<number | null> {
    this.child.kill("SIGTERM");
    const status = await Promise.race([this.exited, new Promise<number | null>((r) => setTimeout(() => r(-1), 30_000))]);
    this.kill();
    return status;
  }

  /** Ends the station and every process the watchdog log names, by pid. */
  kill(): void {
    for (const pid of this.home.loggedPids()) if (alive(pid)) process.kill(pid, "SIGKILL");
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
  }
}

/**
 * Ends a run of one station: the station stopped in order (exit status 0
 * expected), then whatever is left of it killed, its home removed and the
 * browser closed, also when the stop failed.
 */
export async function endStationRun(
  station: RunningStation | null,
  home: StationHome | null,
  browser: { close(): Promise<void> } | undefined,
): Promise<void> {
  try {
    if (station) expect(await station.stop()).toBe(0);
  } finally {
    station?.kill();
    home?.remove();
    await browser?.close();
  }
}
