import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { Icon, Popover } from "../../kit";
import { ButtonBase } from "../../kit/ButtonBase";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";
import { PROFILE_SWITCHED_EVENT, type Profile } from "./model";

const READ_SOURCE = "profile-switch-read";

/** Top-bar quick switcher: the active profile's name; its menu lists the profiles and makes one active. */
export function ProfileSwitcher({ currentName, onManage }: { currentName: string; onManage: () => void }) {
  const t = useText();
  const [profiles, setProfiles] = useState<Profile[] | null>(null);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [reading, setReading] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);

  const profileRead = useLatestRead(
    () => Promise.all([ipcClient.listProfiles(), ipcClient.activeProfileId()]),
    ([items, active]) => {
      setProfiles(Array.isArray(items) ? items : []);
      setActiveId(active ?? null);
      setFailed(false);
      setReading(false);
      void notices.resolve(READ_SOURCE);
    },
    (error) => {
      setFailed(true);
      setReading(false);
      notices.error(error, READ_SOURCE);
    },
  );
  const { mounted } = profileRead;
  const read = useCallback(() => {
    setReading(true);
    void profileRead.read();
  }, [profileRead]);

  useEffect(read, [read, currentName]);

  const pick = async (id: string, close: () => void) => {
    if (id === activeId || switching) return;
    setSwitching(id);
    const result = await notices.run(`profile-activate-${id}`, "", () => ipcClient.setActiveProfile(id), undefined, {
      titleKey: "profiles.setActive",
      feedback: "error-only",
    });
    if (!mounted.current) return;
    setSwitching(null);
    if (result.ok) {
      setActiveId(id);
      window.dispatchEvent(new Event(PROFILE_SWITCHED_EVENT));
      close();
    }
    read();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const buttons = [...(list.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    let next: number | null = null;
    if (e.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % buttons.length;
    else if (e.key === "ArrowUp") next = at < 0 ? buttons.length - 1 : (at - 1 + buttons.length) % buttons.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = buttons.length - 1;
    if (next === null) return;
    e.preventDefault();
    buttons[next]!.focus();
  };

  const activeName = profiles?.find((p) => p.id === activeId)?.name;
  const label = activeName || currentName || t("studio.sources");
  const locked = switching !== null || reading;

  return (
    <div className="vl-profile-switcher">
      <Popover
        label={t("layout.quickProfiles")}
        className="vl-profile-switch-menu"
        onOpen={read}
        trigger={
          <ButtonBase className="vl-source-pick">
            <span>{label}</span>
            <Icon name="chevron" size={12} />
          </ButtonBase>
        }
      >
        {(close) => (
          <>
            <header>
              <b>{t("layout.quickProfiles")}</b>
              <span>{profiles?.length ?? 0}</span>
            </header>
            <div className="vl-profile-switch-list" ref={list} onKeyDown={onKeyDown}>
              {profiles === null && !failed ? (
                <p>{t("workflow.loading")}</p>
              ) : failed ? (
                <button type="button" onClick={read}>
                  {t("home.retryState")}
                </button>
              ) : profiles!.length === 0 ? (
                <p>{t("profiles.empty")}</p>
              ) : (
                profiles!.map((p) => (
                  <button
                    key={p.id}
                    type="button"
                    className="vl-profile-switch-option"
                    aria-pressed={p.id === activeId}
                    disabled={locked}
                    onClick={() => void pick(p.id, close)}
                  >
                    <Icon name="document" size={15} />
                    <span>
                      <b>{p.name}</b>
                      <small>{t(p.kind === "remote" ? "profiles.remote" : "profiles.local")}</small>
                    </span>
                    {switching === p.id ? <span>…</span> : p.id === activeId ? <Icon name="check" size={14} /> : null}
                  </button>
                ))
              )}
            </div>
            <footer>
              <button
                type="button"
                onClick={() => {
                  close();
                  onManage();
                }}
              >
                {t("layout.manageProfiles")}
              </button>
            </footer>
          </>
        )}
      </Popover>
    </div>
  );
}
