import { useLayoutEffect, useRef, useState } from "react";
import { Icon, type IconName } from "../kit/Icon";

export interface WorkspaceTab<Id extends string = string> {
  id: Id;
  title: string;
  icon: IconName;
}

export interface WorkspaceTabsProps<Id extends string> {
  ariaLabel: string;
  activeId: Id;
  items: readonly WorkspaceTab<Id>[];
  onSelect: (id: Id) => void;
}

const INDICATOR_WIDTH = 36;

/** Second-level tab bar with a sliding indicator under the active tab. */
export function WorkspaceTabs<Id extends string>({ ariaLabel, activeId, items, onSelect }: WorkspaceTabsProps<Id>) {
  const listRef = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState<number | null>(null);
  const [ready, setReady] = useState(false);
  const itemsKey = items.map((i) => `${i.id}\u0000${i.title}`).join("\u0001");

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const activeTab = () =>
      Array.from(list.querySelectorAll<HTMLElement>("[data-tab-id]")).find((el) => el.dataset.tabId === activeId);
    const measure = () => {
      const tab = activeTab();
      if (tab) setOffset(tab.offsetLeft + (tab.offsetWidth - INDICATOR_WIDTH) / 2);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(list);
    const tab = activeTab();
    if (tab) observer.observe(tab);
    return () => observer.disconnect();
  }, [activeId, itemsKey]);

  // The first placement must not slide: animate only from the next frame on.
  useLayoutEffect(() => {
    if (offset === null || ready) return;
    const frame = requestAnimationFrame(() => setReady(true));
    return () => cancelAnimationFrame(frame);
  }, [offset, ready]);

  return (
    <div className="vl-workspace-bar">
      <div className="vl-workspace-tabs" role="tablist" aria-label={ariaLabel} ref={listRef}>
        {items.map((item) => (
          <button
            key={item.id}
            type="button"
            role="tab"
            data-tab-id={item.id}
            aria-selected={item.id === activeId}
            className={item.id === activeId ? "active" : undefined}
            onClick={() => onSelect(item.id)}
          >
            <Icon name={item.icon} size={14} />
            <span>{item.title}</span>
          </button>
        ))}
      </div>
      <span
        className="vl-workspace-indicator"
        data-ready={ready ? "true" : "false"}
        aria-hidden="true"
        style={{ width: INDICATOR_WIDTH, transform: `translateX(${offset ?? 0}px)` }}
      />
    </div>
  );
}
