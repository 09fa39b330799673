import type { Ref } from "react";
import { useAppState, usePage } from "../shell/context";
import { setSearchText } from "../state/search";

export function SearchField({ hidden, inputRef }: { hidden: boolean; inputRef?: Ref<HTMLInputElement> }) {
  const { rt } = usePage();
  const text = useAppState((s) => s.searchText);
  return (
    <div className={hidden ? "search-field hidden" : "search-field"}>
      <input
        ref={inputRef}
        type="text"
        aria-label="Search all mail"
        placeholder="Search all mail…  (Ctrl+F)"
        spellCheck={false}
        value={text}
        tabIndex={hidden ? -1 : undefined}
        onChange={(e) => setSearchText(rt, e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            setSearchText(rt, "");
          }
        }}
      />
      {text !== "" && (
        <button type="button" className="clear" title="Clear search" aria-label="Clear search" onClick={() => setSearchText(rt, "")}>
          ✕
        </button>
      )}
    </div>
  );
}
