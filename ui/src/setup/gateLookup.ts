import { discoverGates, type DiscoverGatesArgs } from "../ipc/commands";
import type { GateDiscovery } from "../ipc/types";
import { mirrorList } from "./gates";

export interface GateLookup {
  discovery: GateDiscovery;
  /** The gates were read from the local copy of a disk, not from a server. */
  listedLocally: boolean;
}

export interface GateLookupPlan {
  /** Read the local copy straight away, without asking a server. */
  localFirst: boolean;
  /** A disk copy exists, so a failed server lookup falls back to it. */
  hasCopy: boolean;
  /** The candidate sources for a server lookup. */
  server: Omit<DiscoverGatesArgs, "localOnly">;
}

const readLocalCopy = async (): Promise<GateLookup> => ({
  discovery: await discoverGates({ localOnly: true }),
  listedLocally: true,
});

/**
 * Lists the gates of a candidate snapshot: from the local copy when asked,
 * else from the server, falling back to the local copy when the server
 * fails and a copy exists. Rejects with the last failure.
 */
export async function lookupGates(plan: GateLookupPlan): Promise<GateLookup> {
  if (plan.localFirst) return readLocalCopy();
  try {
    return { discovery: await discoverGates({ ...plan.server, localOnly: false }), listedLocally: false };
  } catch (e) {
    if (!plan.hasCopy) throw e;
    return readLocalCopy();
  }
}

/** The sources a server lookup tries, from the form's texts: the URL trimmed, the key and passphrase as typed. */
export function serverCandidate(url: string, mirrors: string, sshKey: string, passphrase: string): GateLookupPlan["server"] {
  return { repositoryUrl: url.trim(), repositoryMirrors: mirrorList(mirrors), sshPrivateKey: sshKey, sshKeyPassphrase: passphrase };
}
