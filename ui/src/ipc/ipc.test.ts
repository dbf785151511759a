import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../test/fakeBackend";
import { invoke, listen, setTransport } from "./client";
import * as c from "./commands";
import { takeSessionToken } from "./sessionToken";
import { createLoopbackTransport, createWindowTransport, pickTransport, WINDOW_CHANNEL } from "./transport";

describe("command wrappers send exactly their argument keys", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["get_gate_config", () => c.getGateConfig(), "get_gate_config", {}],
    [
      "set_gate_config with the gate only",
      () => c.setGateConfig({ gateId: "G1" }),
      "set_gate_config",
      { gateId: "G1", gateCode: null, repositoryUrl: null, repositoryMirrors: null, sshPrivateKey: null, sshKeyPassphrase: null, pollIntervalSeconds: null, deferSync: null },
    ],
    [
      "set_gate_config in full",
      () => c.setGateConfig({ gateId: "G1", gateCode: "X", repositoryUrl: "u", repositoryMirrors: ["m"], sshPrivateKey: "k", sshKeyPassphrase: "p", pollIntervalSeconds: 30, deferSync: true }),
      "set_gate_config",
      { gateId: "G1", gateCode: "X", repositoryUrl: "u", repositoryMirrors: ["m"], sshPrivateKey: "k", sshKeyPassphrase: "p", pollIntervalSeconds: 30, deferSync: true },
    ],
    ["cancel_sync", () => c.cancelSync(), "cancel_sync", {}],
    ["recent_snapshot_commits defaults to 5", () => c.recentSnapshotCommits(), "recent_snapshot_commits", { limit: 5 }],
    ["probe_repository_sources", () => c.probeRepositorySources(), "probe_repository_sources", {}],
    [
      "discover_gates without localOnly sends false",
      () => c.discoverGates({ repositoryUrl: "u" }),
      "discover_gates",
      { repositoryUrl: "u", repositoryMirrors: null, sshPrivateKey: null, sshKeyPassphrase: null, localOnly: false },
    ],
    ["detect_disk_sources", () => c.detectDiskSources(), "detect_disk_sources", {}],
    ["inspect_disk_path", () => c.inspectDiskPath("/media/x"), "inspect_disk_path", { path: "/media/x" }],
    ["seed_from_disk defaults to no activation", () => c.seedFromDisk("/media/x"), "seed_from_disk", { path: "/media/x", activate: false }],
    ["get_sync_status", () => c.getSyncStatus(), "get_sync_status", {}],
    ["sync_now", () => c.syncNow(), "sync_now", {}],
    ["rollback_snapshot", () => c.rollbackSnapshot(), "rollback_snapshot", {}],
    ["reset_sync_bindings", () => c.resetSyncBindings(), "reset_sync_bindings", {}],
    ["reset_device", () => c.resetDevice(), "reset_device", {}],
    ["evaluate_credential without a type sends unknown", () => c.evaluateCredential("04A1"), "evaluate_credential", { value: "04A1", credentialType: "unknown" }],
    ["identify_credential", () => c.identifyCredential("04A1"), "identify_credential", { value: "04A1" }],
    ["record_attendance", () => c.recordAttendance("scan-1", "check_out"), "record_attendance", { scanId: "scan-1", action: "check_out" }],
    ["undo_attendance", () => c.undoAttendance("scan-1"), "undo_attendance", { scanId: "scan-1" }],
    ["purge_simulated_scans", () => c.purgeSimulatedScans(), "purge_simulated_scans", {}],
    ["get_gate_roster", () => c.getGateRoster(), "get_gate_roster", {}],
    ["simulate_scan", () => c.simulateScan("P1"), "simulate_scan", { pesertaId: "P1" }],
    ["get_participant_photo", () => c.getParticipantPhoto("P1"), "get_participant_photo", { pesertaId: "P1" }],
    ["get_attendance_summary", () => c.getAttendanceSummary(), "get_attendance_summary", {}],
    ["get_audit_counts", () => c.getAuditCounts(), "get_audit_counts", {}],
    ["query_history", () => c.queryHistory("P1"), "query_history", { pesertaId: "P1" }],
    ["get_data_dir_path", () => c.getDataDirPath(), "get_data_dir_path", {}],
    ["export_attendance", () => c.exportAttendance(), "export_attendance", {}],
    ["sync_attendance_now", () => c.syncAttendanceNow(), "sync_attendance_now", {}],
    ["send_telemetry_now", () => c.sendTelemetryNow(), "send_telemetry_now", {}],
    ["simulate_telemetry", () => c.simulateTelemetry("offline"), "simulate_telemetry", { status: "offline" }],
    ["verify_admin_password sends an empty text too", () => c.verifyAdminPassword(""), "verify_admin_password", { password: "" }],
    ["get_diagnostic_log without a limit sends no limit key", () => c.getDiagnosticLog(), "get_diagnostic_log", { offset: 0, source: null, minLevel: null }],
    [
      "get_diagnostic_log with a limit",
      () => c.getDiagnosticLog({ limit: 1000, source: "gates.json", minLevel: "warn" }),
      "get_diagnostic_log",
      { limit: 1000, offset: 0, source: "gates.json", minLevel: "warn" },
    ],
    ["open without a program leaves `with` out", () => c.openPath("/home/op/Desktop"), "plugin:shell|open", { path: "/home/op/Desktop" }],
    ["set_fullscreen", () => c.setFullscreen(true), "plugin:window|set_fullscreen", { label: "main", value: true }],
  ])("%s", async (_name, call, cmd, args) => {
    const backend = new FakeBackend().install();
    backend.on(cmd, () => null);
    await call();
    expect(backend.calls).toEqual([{ cmd, args }]);
    expect(Object.keys(backend.calls[0].args)).toEqual(Object.keys(args));
  });
});

describe("invoke and listen", () => {
  it("passes a rejection on unchanged", async () => {
    const backend = new FakeBackend().install();
    backend.fail("export_attendance", "Belum ada catatan kehadiran di gate ini.");
    backend.fail("get_sync_status", { code: 7 });
    await expect(c.exportAttendance()).rejects.toBe("Belum ada catatan kehadiran di gate ini.");
    await expect(c.getSyncStatus()).rejects.toEqual({ code: 7 });
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("registers through the event facility and unregisters with its number", async () => {
    const backend = new FakeBackend().install();
    const got: unknown[] = [];
    const stop = await c.onSyncProgress((p) => got.push(p));
    const [listenArgs] = backend.callsOf("plugin:event|listen");
    expect(listenArgs).toMatchObject({ event: "access-sync://progress", target: { kind: "Any" } });
    expect(typeof listenArgs.handler).toBe("number");

    backend.emit("access-sync://progress", { phase: "fetch", done: false });
    backend.emit("access-sync://status", { other: true });
    stop();
    stop();
    backend.emit("access-sync://progress", { phase: "fetch", done: true });
    expect(got).toEqual([{ phase: "fetch", done: false }]);
    expect(backend.callsOf("plugin:event|unlisten")).toEqual([{ event: "access-sync://progress", eventId: 100 }]);
  });

  it("a refused subscription rejects and delivers nothing", async () => {
    const backend = new FakeBackend().install();
    backend.fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    const handler = vi.fn();
    await expect(listen("access-sync://disk", handler)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    backend.emit("access-sync://disk", []);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("loopback transport", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
    sessionStorage.clear();
  });

  it("posts the envelope to /ipc with the token as bearer and reads the answer", async () => {
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      const { cmd } = JSON.parse(String(init.body));
      if (cmd === "get_gate_config") return new Response(JSON.stringify({ ok: true, value: { gate_id: "G1" } }));
      if (cmd === "plugin:window|close")
        return new Response(JSON.stringify({ ok: false, error: "Command plugin:window|close not allowed by ACL" }), { status: 403 });
      if (cmd === "get_sync_status")
        return new Response("Token tidak ada atau tidak cocok.\n", { status: 401, headers: { "Content-Type": "text/plain; charset=utf-8" } });
      return new Response("<html>proxy error</html>", { status: 502, headers: { "Content-Type": "text/html" } });
    });
    vi.stubGlobal("fetch", fetchMock);
    setTransport(createLoopbackTransport("", "t0k"));

    await expect(c.getGateConfig()).resolves.toEqual({ gate_id: "G1" });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/ipc");
    expect(init).toMatchObject({ method: "POST", credentials: "omit", headers: { Authorization: "Bearer t0k" } });
    expect(JSON.parse(String(init.body))).toEqual({ cmd: "get_gate_config", args: {} });

    await expect(invoke("plugin:window|close")).rejects.toBe("Command plugin:window|close not allowed by ACL");
    await expect(invoke("get_sync_status")).rejects.toBe("Token tidak ada atau tidak cocok.");
    await expect(invoke("sync_now")).rejects.toBe("HTTP 502");

    fetchMock.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    await expect(invoke("sync_now")).rejects.toBe("Failed to fetch");
  });

  it("reads named events from one /events stream with the token, and opens it again after a break", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const streams: Array<ReadableStreamDefaultController<Uint8Array>> = [];
    const fetchMock = vi.fn(
      async (_url: string, _init: RequestInit) =>
        new Response(new ReadableStream<Uint8Array>({ start: (controller) => void streams.push(controller) }), {
          headers: { "Content-Type": "text/event-stream" },
        }),
    );
    vi.stubGlobal("fetch", fetchMock);
    const t = createLoopbackTransport("", "t0k");
    const status: unknown[] = [];
    const disk: unknown[] = [];
    const stopStatus = t.onEvent("access-sync://status", (p) => status.push(p));
    t.onEvent("access-sync://status", (p) => status.push(["second", p]));
    t.onEvent("access-sync://disk", (p) => disk.push(p));
    await vi.waitFor(() => expect(streams).toHaveLength(1));
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual(["/events"]);
    expect(fetchMock.mock.calls[0][1]).toMatchObject({ headers: { Authorization: "Bearer t0k" }, credentials: "omit" });

    const send = (text: string) => streams[streams.length - 1].enqueue(new TextEncoder().encode(text));
    send(": connected\n\nevent: access-sync://status\ndata: {\"sync");
    send('ing":true}\r\n\r\nevent: access-sync://status\ndata: not json\n\n');
    await vi.waitFor(() => expect(status).toHaveLength(2));
    stopStatus();
    send('event: access-sync://status\ndata: {"syncing":false}\n\n: keep-alive\n\nevent: access-sync://disk\ndata: []\n\n');
    await vi.waitFor(() => expect(disk).toEqual([[]]));
    expect(status).toEqual([{ syncing: true }, ["second", { syncing: true }], ["second", { syncing: false }]]);

    streams[0].close();
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(streams).toHaveLength(2));
    send("event: access-sync://disk\ndata: [1]\n\n");
    await vi.waitFor(() => expect(disk).toEqual([[], [1]]));
  });

  it("takes the token from the printed address into this tab's storage and out of the address bar", () => {
    history.replaceState(null, "", "/?token=abc123&view=1#top");
    expect(takeSessionToken()).toBe("abc123");
    expect(location.pathname + location.search + location.hash).toBe("/?view=1#top");
    expect(sessionStorage.getItem("gate-station-token")).toBe("abc123");
    // A reload: the address holds no token any more.
    expect(takeSessionToken()).toBe("abc123");
    history.replaceState(null, "", "/");
  });
});

describe("window transport", () => {
  afterEach(() => {
    delete window.webkit;
    delete window.__gateIpc;
  });

  it("is picked when the station's message handler is present", async () => {
    const posted: string[] = [];
    window.webkit = {
      messageHandlers: {
        [WINDOW_CHANNEL]: {
          postMessage: (m: unknown) => {
            posted.push(String(m));
            const { cmd } = JSON.parse(String(m));
            return Promise.resolve(cmd === "get_data_dir_path" ? '{"ok":true,"value":"/data"}' : { ok: false, error: "Command x not found" });
          },
        },
      },
    };
    setTransport(pickTransport());
    await expect(c.getDataDirPath()).resolves.toBe("/data");
    await expect(invoke("x")).rejects.toBe("Command x not found");
    expect(JSON.parse(posted[0])).toEqual({ id: 1, cmd: "get_data_dir_path", args: {} });
  });

  it("takes answers and events the host runs into the page", async () => {
    const posted: Array<{ id: number; cmd: string }> = [];
    setTransport(createWindowTransport({ postMessage: (m: unknown) => void posted.push(JSON.parse(String(m))) }));
    const answer = c.syncNow();
    const refused = invoke("plugin:shell|open", { path: "/etc" });
    expect(posted.map((p) => p.cmd)).toEqual(["sync_now", "plugin:shell|open"]);
    window.__gateIpc!.reply(posted[1].id, { ok: false, error: "not allowed" });
    window.__gateIpc!.reply(posted[0].id, '{"ok":true,"value":{"success":true}}');
    await expect(answer).resolves.toEqual({ success: true });
    await expect(refused).rejects.toBe("not allowed");

    const got: unknown[] = [];
    const listening = c.onSyncStatus((s) => got.push(s));
    window.__gateIpc!.reply(posted[2].id, { ok: true, value: 5 });
    await listening;
    window.__gateIpc!.event("access-sync://status", '{"syncing":true}');
    window.__gateIpc!.event("access-sync://status", { syncing: false });
    expect(got).toEqual([{ syncing: true }, { syncing: false }]);
  });
});
