import { useEffect, useState } from "react";
import { getParticipantPhoto } from "../ipc/commands";
import type { ParticipantPreview } from "../ipc/types";
import { PersonIcon } from "../ui/icons";

type PhotoState = { kind: "loading" } | { kind: "shown"; url: string } | { kind: "failed" };

/**
 * The participant's photo from the active snapshot. No request when the
 * snapshot holds none; an answer for a participant no longer shown is
 * dropped.
 */
export function ParticipantPhoto({ participant }: { participant: ParticipantPreview | null }) {
  const id = participant?.peserta_id ?? null;
  const available = participant?.photo_available === true;
  const [state, setState] = useState<PhotoState>({ kind: "loading" });

  useEffect(() => {
    if (!available || id === null) return;
    let live = true;
    setState({ kind: "loading" });
    getParticipantPhoto(id).then(
      (url) => live && setState(url ? { kind: "shown", url } : { kind: "failed" }),
      () => live && setState({ kind: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [id, available]);

  if (available && state.kind === "shown") {
    return <img src={state.url} alt={participant?.name ?? ""} className="h-full w-full rounded-xl object-cover" />;
  }
  const caption = !available ? "Tidak Ada Foto" : state.kind === "failed" ? "Foto Gagal Dimuat" : null;
  return (
    <div className="flex h-full min-h-[20rem] w-full flex-col items-center justify-center gap-3 rounded-xl bg-slate-100 text-slate-300">
      <PersonIcon size={160} />
      {caption && <span className="text-sm font-medium text-slate-500">{caption}</span>}
    </div>
  );
}
