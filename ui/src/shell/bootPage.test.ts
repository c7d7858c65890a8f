import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import page from "../../index.html?raw";

// The two inline scripts of the entry page, run as the page runs them.
const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]!);
const [themeScript, controllerScript] = scripts;
const run = (code: string) => new Function(code)();

function setSystemDark(dark: boolean) {
  window.matchMedia = vi.fn().mockReturnValue({ matches: dark }) as unknown as typeof window.matchMedia;
}

describe("entry page", () => {
  it("holds exactly two inline scripts and a style block awaiting its nonce", () => {
    expect(scripts).toHaveLength(2);
    expect(page).toMatch(/<style nonce="[^"]+">/);
    expect(page).toMatch(/<div id="vl-boot" aria-hidden="true">/);
  });
});

describe("first-frame theme script", () => {
  const root = document.documentElement;
  beforeEach(() => {
    root.className = "";
    localStorage.clear();
    history.replaceState(null, "", "/index.html");
  });

  it.each<[string | null, boolean, boolean]>([
    ["light", true, false],
    [null, true, true],
    [null, false, false],
    ["system", true, true],
    ["dark", false, true],
    ["bogus", true, true],
  ])("stored %j with a dark system %s gives dark %s", (stored, systemDark, dark) => {
    if (stored !== null) localStorage.setItem("vl-theme", stored);
    setSystemDark(systemDark);
    run(themeScript!);
    expect(root.classList.contains("dark")).toBe(dark);
    expect(root.classList.contains("vl-boot-off")).toBe(false);
  });

  it("treats unreadable storage as no choice", () => {
    setSystemDark(true);
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    run(themeScript!);
    spy.mockRestore();
    expect(root.classList.contains("dark")).toBe(true);
  });

  it("turns the skeleton off in the notifications window and touches nothing else", () => {
    history.replaceState(null, "", "/index.html?notifications=1");
    localStorage.setItem("vl-theme", "dark");
    run(themeScript!);
    expect([...root.classList]).toEqual(["vl-boot-off"]);
  });
});

describe("skeleton controller", () => {
  let skeleton: HTMLElement;
  beforeEach(() => {
    vi.useFakeTimers();
    skeleton = document.createElement("div");
    skeleton.id = "vl-boot";
    document.body.append(skeleton);
  });
  afterEach(() => {
    skeleton.remove();
    vi.useRealTimers();
  });

  it("fades out on the first boot-ready and is removed at the latest 600 ms later", () => {
    run(controllerScript!);
    window.dispatchEvent(new Event("vl:boot-ready"));
    expect(skeleton.classList.contains("done")).toBe(true);
    expect(skeleton.isConnected).toBe(true);
    vi.advanceTimersByTime(600);
    expect(skeleton.isConnected).toBe(false);
    expect(() => window.dispatchEvent(new Event("vl:boot-ready"))).not.toThrow();
  });

  it("is removed when its fade ends", () => {
    run(controllerScript!);
    window.dispatchEvent(new Event("vl:boot-ready"));
    skeleton.dispatchEvent(new Event("transitionend"));
    expect(skeleton.isConnected).toBe(false);
  });

  it("gives way after 10 s when the UI never signals", () => {
    run(controllerScript!);
    vi.advanceTimersByTime(9999);
    expect(skeleton.classList.contains("done")).toBe(false);
    vi.advanceTimersByTime(1);
    expect(skeleton.classList.contains("done")).toBe(true);
    vi.advanceTimersByTime(600);
    expect(skeleton.isConnected).toBe(false);
  });
});
