import { useEffect, useRef, useState } from "react";
import { ChevronIcon, SlidersIcon } from "../ui/icons";

export interface DropdownItem<V extends string> {
  label: string;
  value: V;
}

export interface DropdownSelectProps<V extends string> {
  items: ReadonlyArray<DropdownItem<V>>;
  value: V;
  onChange: (value: V) => void;
  placeholder?: string;
  label?: string;
}

/** A button that opens a menu of items under it; a press outside closes it. */
export function DropdownSelect<V extends string>({ items, value, onChange, placeholder = "Semua Kategori", label }: DropdownSelectProps<V>) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  const current = items.find((i) => i.value === value);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  return (
    <div ref={root} className="relative">
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        onClick={() => setOpen((o) => !o)}
        className="flex h-10 min-w-[11rem] items-center gap-2 rounded-lg border border-slate-200 bg-white px-3 text-sm font-medium text-slate-700 hover:border-slate-300"
      >
        <SlidersIcon className="text-slate-400" />
        <span className="flex-1 truncate text-left">{current ? current.label : placeholder}</span>
        <ChevronIcon className={`text-slate-400 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <div role="menu" className="absolute right-0 z-30 mt-1 min-w-full overflow-hidden rounded-lg border border-slate-200 bg-white py-1 shadow-lg">
          {items.map((item) => (
            <button
              key={item.value}
              type="button"
              role="menuitem"
              onClick={() => {
                onChange(item.value);
                setOpen(false);
              }}
              className={`block w-full whitespace-nowrap px-3 py-2 text-left text-sm ${
                item.value === value ? "bg-zo-pale font-semibold text-zo" : "text-slate-700 hover:bg-slate-50"
              }`}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
