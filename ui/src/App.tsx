import { useCallback, useEffect, useState } from "react";
import { AdminPasswordDialog } from "./admin/AdminPasswordDialog";
import { ScanConsole } from "./console/ScanConsole";
import { getGateConfig, getSyncStatus, onSyncStatus } from "./ipc/commands";
import type { GateConfigView, SyncStatus } from "./ipc/types";
import { useSubscription } from "./ipc/useSubscription";
import { NotReadyScreen } from "./NotReadyScreen";
import { chooseScreen } from "./screen";
import { SetupWizard } from "./setup/SetupWizard";

/**
 * The application root: loads the gate configuration and the sync status,
 * follows the status events, and shows the not-ready screen (with the setup
 * behind a password) or the scan console. Nothing here is stored.
 */
export function App() {
  const [config, setConfig] = useState<GateConfigView | null>(null);
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [setupPromptOpen, setSetupPromptOpen] = useState(false);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [skipped, setSkipped] = useState(false);

  useEffect(() => {
    let live = true;
    void Promise.allSettled([getGateConfig(), getSyncStatus()]).then(([c, s]) => {
      if (!live) return;
      if (c.status === "fulfilled") setConfig(c.value);
      else setError(typeof c.reason === "string" ? c.reason : c.reason instanceof Error ? c.reason.message : String(c.reason));
      setStatus(s.status === "fulfilled" ? s.value : null);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);

  useSubscription(onSyncStatus, useCallback((s: SyncStatus) => setStatus(s), []));

  switch (chooseScreen({ loading, error, config, status, skipped })) {
    case "loading":
      return (
        <div className="flex h-full w-full items-center justify-center bg-white">
          <div role="progressbar" aria-label="Memuat" className="h-10 w-10 animate-spin rounded-full border-4 border-zo border-t-transparent" />
        </div>
      );
    case "error":
      return (
        <div className="flex h-full w-full items-center justify-center bg-white p-6">
          <div role="alert" className="max-w-[28rem] rounded-lg border border-red-300 bg-red-50 px-4 py-3 text-sm text-red-700">
            {error || "Konfigurasi gate tidak dapat dibaca."}
          </div>
        </div>
      );
    case "not-ready":
      return (
        <>
          <NotReadyScreen status={status} onStartSetup={() => setSetupPromptOpen(true)} onSkip={() => setSkipped(true)} />
          <AdminPasswordDialog
            open={setupPromptOpen}
            title="Pemasangan Gate"
            description="Masukkan password administrator untuk menyiapkan mesin ini."
            confirmLabel="Mulai"
            onCancel={() => setSetupPromptOpen(false)}
            onUnlock={() => {
              setSetupPromptOpen(false);
              setWizardOpen(true);
            }}
          />
          {wizardOpen && (
            <SetupWizard
              onCancel={() => setWizardOpen(false)}
              onDone={(next) => {
                setConfig(next);
                setWizardOpen(false);
                setSkipped(true);
              }}
            />
          )}
        </>
      );
    case "console":
      return <ScanConsole config={config!} onConfigChange={setConfig} />;
  }
}
