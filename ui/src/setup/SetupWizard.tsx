import { useEffect, useMemo, useRef, useState } from "react";
import { getGateConfig, inspectDiskPath, seedFromDisk, setGateConfig } from "../ipc/commands";
import type { DiskSource, GateConfigView } from "../ipc/types";
import { ErrorLine, TransferProgress, rejectionText } from "../ui/feedback";
import { LAYER_LEVEL } from "../ui/escapeLayers";
import { Sheet } from "../ui/Sheet";
import { waitForFirstSync } from "./firstSync";
import { serverCandidate } from "./gateLookup";
import { filterGatesByQuery, mirrorList } from "./gates";
import { useDiskSources } from "./useDiskSources";
import { useDiskCopy, useGateSearch } from "./useGateSearch";
import { DiskStep } from "./wizard/DiskStep";
import { FinishStep } from "./wizard/FinishStep";
import { GateStep } from "./wizard/GateStep";
import { ModeStep } from "./wizard/ModeStep";
import { ServerStep } from "./wizard/ServerStep";
import { WizardStepper } from "./wizard/WizardStepper";
import { STEPS, isUsableDisk, nextStep, previousStep, switchesToDisk, visibleSteps, type WizardMode } from "./wizardSteps";

export interface SetupWizardProps {
  /** Called with the saved configuration when the operator opens the console. */
  onDone: (config: GateConfigView) => void;
  onCancel: () => void;
}

/**
 * The first-run setup: choose where the first data comes from, check the
 * server settings, optionally copy the git objects from a disk, pick the
 * gate, then save it and wait for the first snapshot (or activate the disk
 * copy). Everything lives in memory and goes when the wizard closes; work
 * already started runs to its end, and a disk activation that succeeds
 * after closing still hands the configuration on.
 */
export function SetupWizard({ onDone, onCancel }: SetupWizardProps) {
  const done = useRef(onDone);
  done.current = onDone;

  const [step, setStep] = useState(0);
  const [mode, setMode] = useState<WizardMode>("online");
  const [chosenByHand, setChosenByHand] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState("");

  const [url, setUrl] = useState("");
  const [mirrors, setMirrors] = useState("");
  const [sshKey, setSshKey] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [keyStored, setKeyStored] = useState(false);
  const [serverOpen, setServerOpen] = useState(false);

  const { disks, scanning, rescan } = useDiskSources();
  const [manualPath, setManualPath] = useState("");
  const [inspecting, setInspecting] = useState(false);
  const [inspected, setInspected] = useState<DiskSource | null>(null);

  const gates = useGateSearch(setError);
  const { query, discovery, selected } = gates;
  const discoveryStarted = useRef(false);
  const { seeding, copy, seed } = useDiskCopy(setError, () => {
    gates.forget();
    discoveryStarted.current = false;
  });

  const [finishing, setFinishing] = useState(false);
  const [saved, setSaved] = useState<GateConfigView | null>(null);
  const [syncFailed, setSyncFailed] = useState<string | null>(null);
  const [activating, setActivating] = useState(false);

  useEffect(() => {
    getGateConfig().then(
      (c) => {
        setUrl(c.repository_url);
        setMirrors(c.repository_mirrors.join("\n"));
        setKeyStored(c.has_ssh_key);
        if (c.gate_code) gates.setQuery(c.gate_code);
        setLoaded(true);
      },
      (e) => {
        setError(rejectionText(e));
        setLoaded(true);
      },
    );
  }, []);

  useEffect(() => {
    if (switchesToDisk(chosenByHand, disks)) setMode("disk");
  }, [disks, chosenByHand]);

  const onInspect = async () => {
    const path = manualPath.trim();
    if (!path) return;
    setInspecting(true);
    setError("");
    setInspected(null);
    try {
      setInspected(await inspectDiskPath(path));
    } catch (e) {
      setError(rejectionText(e));
    }
    setInspecting(false);
  };

  const onReload = () =>
    gates.search({
      localFirst: copy !== null && mode !== "online",
      hasCopy: copy !== null,
      server: serverCandidate(url, mirrors, sshKey, passphrase),
    });

  // The discovery starts by itself on the first visit of the Gate step and
  // on the first visit after each disk copy.
  const onGateStep = STEPS[step] === "Gate";
  useEffect(() => {
    if (!onGateStep || discoveryStarted.current) return;
    discoveryStarted.current = true;
    void onReload();
    // onReload reads this render's settings; entering the step, or a copy
    // finishing while it is shown, is the trigger.
  }, [onGateStep, copy]);

  const onFinish = async () => {
    if (!selected) return;
    setFinishing(true);
    setError("");
    setSyncFailed(null);
    const startedAt = Date.now() / 1000;
    const keyGiven = sshKey.trim() !== "";
    let config: GateConfigView;
    try {
      config = await setGateConfig({
        gateId: selected.id,
        gateCode: selected.code ?? null,
        repositoryUrl: url.trim(),
        repositoryMirrors: mirrorList(mirrors),
        sshPrivateKey: keyGiven ? sshKey : undefined,
        sshKeyPassphrase: keyGiven ? passphrase : undefined,
        deferSync: copy !== null,
      });
    } catch (e) {
      setError(rejectionText(e));
      setFinishing(false);
      return;
    }
    setSaved(config);
    if (copy) {
      try {
        await seedFromDisk(copy.from.path, true);
        done.current(config);
        return;
      } catch {
        // The wait below observes the poll loop's next pass instead.
      }
    }
    const failure = await waitForFirstSync(startedAt);
    if (failure !== null) setSyncFailed(failure);
    setFinishing(false);
  };

  const onActivateFromDisk = async () => {
    if (!copy || !saved) return;
    setActivating(true);
    setError("");
    try {
      await seedFromDisk(copy.from.path, true);
      setSyncFailed(null);
      done.current(saved);
    } catch (e) {
      setError(rejectionText(e));
    }
    setActivating(false);
  };

  const steps = visibleSteps(mode);
  const found = useMemo(() => (discovery ? filterGatesByQuery(discovery.gates, query) : []), [discovery, query]);
  const current = STEPS[step];

  const go = (to: number) => {
    setError("");
    setStep(to);
  };

  return (
    <Sheet
      title="Pemasangan Gate"
      intro={`${steps.length} langkah sampai gate siap memindai.`}
      closeLabel="Tutup pemasangan"
      onCancel={onCancel}
      level={LAYER_LEVEL.dialog}
      cardClass="max-w-[48rem]"
    >
      <div className="mt-5">
        <WizardStepper steps={steps} current={current} />
      </div>

      <ErrorLine text={error} className="mt-4" />
      <TransferProgress className="mt-4" />

      <div className="mt-5 min-h-[18rem]">
        {current === "Mode" && (
          <ModeStep
            mode={mode}
            diskCount={disks.filter(isUsableDisk).length}
            onChange={(m) => {
              setMode(m);
              setChosenByHand(true);
            }}
          />
        )}
        {current === "Server" && (
          <ServerStep
            open={serverOpen}
            onToggle={() => setServerOpen((o) => !o)}
            repositoryUrl={url}
            onRepositoryUrlChange={setUrl}
            mirrors={mirrors}
            onMirrorsChange={setMirrors}
            sshKey={sshKey}
            onSshKeyChange={setSshKey}
            sshPassphrase={passphrase}
            onSshPassphraseChange={setPassphrase}
            hasStoredKey={keyStored}
          />
        )}
        {current === "Disk" && (
          <DiskStep
            disks={disks}
            scanning={scanning}
            seeding={seeding}
            seeded={copy?.result ?? null}
            seededFrom={copy?.from ?? null}
            onRescan={() => void rescan()}
            onSeed={(s) => void seed(s)}
            manualFirst={mode === "path"}
            manualPath={manualPath}
            onManualPathChange={(v) => {
              setManualPath(v);
              setInspected(null);
            }}
            onInspect={() => void onInspect()}
            inspecting={inspecting}
            inspected={inspected}
          />
        )}
        {current === "Gate" && (
          <GateStep
            query={query}
            onQueryChange={gates.typeQuery}
            onReload={() => void onReload()}
            searching={gates.searching}
            loaded={loaded}
            discovery={discovery}
            listedLocally={gates.listedLocally}
            found={found}
            selected={selected}
            onSelect={gates.setSelected}
          />
        )}
        {current === "Selesai" && (
          <FinishStep
            selected={selected}
            finishing={finishing}
            finished={saved}
            syncFailed={syncFailed}
            seededFrom={copy?.from ?? null}
            activating={activating}
            onFinish={() => void onFinish()}
            onActivateFromDisk={() => void onActivateFromDisk()}
            onOpenConsole={() => saved && done.current(saved)}
          />
        )}
      </div>

      <div className="mt-6 flex items-center justify-between border-t border-slate-100 pt-4">
        <button
          type="button"
          disabled={step === 0 || finishing}
          onClick={() => go(previousStep(step, mode))}
          className="h-10 rounded-lg px-4 text-sm font-medium text-slate-600 hover:bg-slate-100"
        >
          Kembali
        </button>
        {current !== "Selesai" && (
          <button
            type="button"
            disabled={!loaded || (current === "Gate" && !selected)}
            onClick={() => go(nextStep(step, mode))}
            className="h-10 rounded-lg bg-zo px-5 text-sm font-semibold text-white hover:bg-zo-dark"
          >
            Lanjut
          </button>
        )}
      </div>
    </Sheet>
  );
}
