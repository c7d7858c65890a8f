import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import page from "../../index.html?raw";

// The three inline scripts of the entry page, run as the page runs them.
const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]!);
const [themeScript, controllerScript, loaderScript] = scripts;
const run = (code: string) => new Function(code)();

function setSystemDark(dark: boolean) {
  window.matchMedia = vi.fn().mockReturnValue({ matches: dark }) as unknown as typeof window.matchMedia;
}

describe("entry page", () => {
  it("holds exactly three inline scripts and a style block awaiting its nonce", () => {
    expect(scripts).toHaveLength(3);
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

describe("entry loader", () => {
  const root = document.documentElement;
  let frames: FrameRequestCallback[];
  const added = () =>
    [...document.head.querySelectorAll("script[src], link[href]")].map((el) =>
      el instanceof HTMLScriptElement
        ? `script ${el.type} ${el.getAttribute("src")}`
        : `${el.getAttribute("rel")} ${el.getAttribute("href")}`,
    );
  const nextFrame = () => frames.splice(0).forEach((f) => f(0));
  function builtPage(style = true) {
    document.head.insertAdjacentHTML(
      "beforeend",
      '<meta name="vl-entry-script" content="/assets/index-a.js">' +
        (style ? '<meta name="vl-entry-style" content="/assets/index-b.css">' : ""),
    );
  }
  function setReadyState(state: DocumentReadyState) {
    Object.defineProperty(document, "readyState", { value: state, configurable: true });
  }
  function setHidden(hidden: boolean) {
    Object.defineProperty(document, "visibilityState", { value: hidden ? "hidden" : "visible", configurable: true });
  }

  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
    document.head.innerHTML = "";
    root.className = "";
    setReadyState("loading");
    setHidden(false);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    delete (document as { readyState?: unknown }).readyState;
    delete (document as { visibilityState?: unknown }).visibilityState;
    document.head.innerHTML = "";
  });

  it("loads the style sheet two frames after the load, and runs the bundle once the sheet is there", () => {
    builtPage();
    run(loaderScript!);
    nextFrame();
    expect(added()).toEqual([]);
    setReadyState("complete");
    window.dispatchEvent(new Event("load"));
    nextFrame();
    expect(added()).toEqual([]);
    nextFrame();
    expect(added()).toEqual(["stylesheet /assets/index-b.css", "modulepreload /assets/index-a.js"]);
    document.head.querySelector('link[rel="stylesheet"]')!.dispatchEvent(new Event("load"));
    expect(added()).toContain("script module /assets/index-a.js");
    // The fallback that follows does not start a second time.
    vi.advanceTimersByTime(1000);
    expect(added().filter((a) => a.startsWith("script"))).toHaveLength(1);
  });

  it("runs the bundle when the style sheet fails, and without one at once", () => {
    builtPage();
    setReadyState("complete");
    run(loaderScript!);
    nextFrame();
    nextFrame();
    document.head.querySelector('link[rel="stylesheet"]')!.dispatchEvent(new Event("error"));
    expect(added()).toContain("script module /assets/index-a.js");

    document.head.innerHTML = "";
    builtPage(false);
    run(loaderScript!);
    nextFrame();
    nextFrame();
    expect(added()).toEqual(["script module /assets/index-a.js"]);
  });

  it.each<[string, () => void]>([
    ["a hidden page at its load", () => setHidden(true)],
    ["the notifications window", () => root.classList.add("vl-boot-off")],
  ])("starts at once for %s", (_, arrange) => {
    builtPage();
    arrange();
    if (!root.classList.contains("vl-boot-off")) {
      setReadyState("complete");
    }
    run(loaderScript!);
    expect(added()).toContain("stylesheet /assets/index-b.css");
    expect(frames).toHaveLength(0);
  });

  it("starts after 1 s when no frame comes", () => {
    builtPage();
    setReadyState("complete");
    run(loaderScript!);
    vi.advanceTimersByTime(999);
    expect(added()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(added()).toContain("stylesheet /assets/index-b.css");
  });

  it("leaves the development server's page alone", () => {
    setReadyState("complete");
    run(loaderScript!);
    nextFrame();
    nextFrame();
    vi.advanceTimersByTime(1000);
    expect(added()).toEqual([]);
  });
});
