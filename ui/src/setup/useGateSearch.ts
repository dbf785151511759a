// State shared by the wizard and the provisioning dialog: the gate lookup
// (query, last discovery, selection) and the copy from a disk.

import { useRef, useState } from "react";
import { seedFromDisk } from "../ipc/commands";
import type { DiskSource, GateDiscovery, GateInfo } from "../ipc/types";
import { rejectionText } from "../ui/feedback";
import type { DiskCopy } from "./DiskRow";
import { lookupGates, type GateLookupPlan } from "./gateLookup";
import { soleStrictMatch } from "./gates";

/**
 * The gate lookup. `search` clears the error line and the selection, lists
 * the gates by the plan, and selects the one gate that strictly matches the
 * query at that moment; a failure goes to the error line and keeps the last
 * discovery. Typing a query drops the selection.
 */
export function useGateSearch(setError: (text: string) => void) {
  const [query, setQuery] = useState("");
  const queryRef = useRef(query);
  queryRef.current = query;
  const [discovery, setDiscovery] = useState<GateDiscovery | null>(null);
  const [listedLocally, setListedLocally] = useState(false);
  const [selected, setSelected] = useState<GateInfo | null>(null);
  const [searching, setSearching] = useState(false);

  const search = async (plan: GateLookupPlan) => {
    setSearching(true);
    setError("");
    setSelected(null);
    try {
      const found = await lookupGates(plan);
      setListedLocally(found.listedLocally);
      setDiscovery(found.discovery);
      setSelected(soleStrictMatch(found.discovery.gates, queryRef.current));
    } catch (e) {
      setError(rejectionText(e));
    }
    setSearching(false);
  };

  return {
    query,
    /** Sets the query without touching the selection (the stored code on opening). */
    setQuery,
    typeQuery: (v: string) => {
      setQuery(v);
      setSelected(null);
    },
    discovery,
    listedLocally,
    selected,
    setSelected,
    searching,
    search,
    /** Drops the discovery and the selection. */
    forget: () => {
      setDiscovery(null);
      setSelected(null);
    },
  };
}

/**
 * Copying a disk's git objects into the clone without activating them: one
 * copy at a time (`seeding` names its path), the last successful one kept,
 * `onCopied` told after each success; a failure goes to the error line and
 * keeps the earlier copy.
 */
export function useDiskCopy(setError: (text: string) => void, onCopied: () => void) {
  const [seeding, setSeeding] = useState<string | null>(null);
  const [copy, setCopy] = useState<DiskCopy | null>(null);
  const seed = async (source: DiskSource) => {
    setSeeding(source.path);
    setError("");
    try {
      const result = await seedFromDisk(source.path, false);
      setCopy({ result, from: source });
      onCopied();
    } catch (e) {
      setError(rejectionText(e));
    }
    setSeeding(null);
  };
  return { seeding, copy, seed };
}
