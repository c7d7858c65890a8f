import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button } from "./Button";
import { ButtonBase } from "./ButtonBase";
import { FitItems } from "./FitItems";
import { flagCount } from "./flagImages";
import { Icon } from "./Icon";
import { IconAction } from "./IconAction";
import { IconTooltip } from "./IconTooltip";
import { NodeName } from "./NodeName";
import { ProgressRing } from "./ProgressRing";
import { SettingRow } from "./SettingRow";
import { Switch } from "./Switch";
import { TextInput } from "./TextInput";
import { VirtualTable } from "./VirtualTable";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("Button", () => {
  it("while loading is disabled, busy, keeps its label in place and ignores clicks", () => {
    const onClick = vi.fn();
    render(
      <Button loading onClick={onClick} variant="primary" tone="danger" className="extra">
        Save
      </Button>,
    );
    const button = screen.getByRole("button") as HTMLButtonElement;
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(button.disabled).toBe(true);
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.className).toBe("vl-button-base vl-button extra");
    expect(button.querySelector(".vl-button-label")?.textContent).toBe("Save");
    expect(button.querySelector("svg.vl-button-spinner")).not.toBeNull();
    expect([button.dataset.variant, button.dataset.tone, button.dataset.loading]).toEqual(["primary", "danger", ""]);
  });

  it("never submits a form unless asked to, and carries no busy mark when idle", () => {
    const onSubmit = vi.fn((e: { preventDefault(): void }) => e.preventDefault());
    render(
      <form onSubmit={onSubmit}>
        <Button>Plain</Button>
        <Button type="submit">Send</Button>
      </form>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Plain" }));
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    const plain = screen.getByRole("button", { name: "Plain" });
    expect([plain.hasAttribute("aria-busy"), plain.hasAttribute("data-loading"), plain.dataset.size]).toEqual([
      false,
      false,
      "default",
    ]);
  });
});

describe("Icon", () => {
  it("draws a known icon and an empty svg of the same size for an unknown name", () => {
    const { container } = render(
      <>
        <Icon name="preferences" size={20} />
        <Icon name="no-such-icon" size={20} />
      </>,
    );
    const [known, unknown] = Array.from(container.querySelectorAll("svg"));
    expect(known!.querySelectorAll("rect, circle")).toHaveLength(4);
    expect(unknown!.childElementCount).toBe(0);
    expect([unknown!.getAttribute("width"), unknown!.getAttribute("height")]).toEqual(["20", "20"]);
  });
});

describe("IconAction", () => {
  function hover(element: Element) {
    fireEvent.pointerEnter(element, { pointerType: "mouse" });
    fireEvent.mouseEnter(element);
    fireEvent.mouseMove(element);
  }

  it("opens its tooltip after a 350 ms rest and closes it at once when disabled", async () => {
    vi.useFakeTimers();
    const { rerender } = render(<IconAction icon="copy" label="Copy" />);
    const button = screen.getByRole("button", { name: "Copy" });
    hover(button);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(screen.queryByRole("tooltip")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(60));
    const tooltip = screen.getByRole("tooltip");
    expect(tooltip.textContent).toBe("Copy");
    expect(button.getAttribute("aria-describedby")).toBe(tooltip.id);

    rerender(<IconAction icon="copy" label="Copy" disabled />);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(button.hasAttribute("aria-describedby")).toBe(false);
  });

  it("opens on keyboard focus, closes on a click, and never carries a native title", async () => {
    vi.useFakeTimers();
    const props = { icon: "copy", label: "Copy", title: "native", "aria-describedby": "hint" } as const;
    render(<IconAction {...(props as unknown as Parameters<typeof IconAction>[0])} />);
    const button = screen.getByRole("button", { name: "Copy" });
    expect(button.hasAttribute("title")).toBe(false);
    expect(button.getAttribute("aria-describedby")).toBe("hint");

    fireEvent.keyDown(document.body, { key: "Tab" });
    act(() => button.focus());
    await act(() => vi.advanceTimersByTimeAsync(0));
    const tooltip = screen.getByRole("tooltip");
    expect(tooltip.className).toBe("vl-icon-tooltip");
    expect(button.getAttribute("aria-describedby")).toBe(tooltip.id);

    fireEvent.click(button);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(button.getAttribute("aria-describedby")).toBe("hint");
  });

  it("gives any kit button the same tooltip, placed where asked and off while disabled", async () => {
    vi.useFakeTimers();
    const { rerender } = render(
      <IconTooltip label="History" side="bottom" disabled>
        <ButtonBase aria-label="History" title="History">
          <Icon name="bell" />
        </ButtonBase>
      </IconTooltip>,
    );
    const button = screen.getByRole("button", { name: "History" });
    expect(button.hasAttribute("title")).toBe(false);
    hover(button);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.queryByRole("tooltip")).toBeNull();

    rerender(
      <IconTooltip label="History" side="bottom">
        <ButtonBase aria-label="History">
          <Icon name="bell" />
        </ButtonBase>
      </IconTooltip>,
    );
    fireEvent.pointerLeave(button, { pointerType: "mouse" });
    fireEvent.mouseLeave(button);
    hover(button);
    await act(() => vi.advanceTimersByTimeAsync(400));
    const tooltip = screen.getByRole("tooltip");
    expect(tooltip.textContent).toBe("History");
    expect(tooltip.closest(".vl-icon-tooltip-positioner")?.getAttribute("data-side")).toBe("bottom");
  });

  it("shows the check icon and announces its label on success", () => {
    const { rerender } = render(<IconAction icon="copy" label="Copy" />);
    const status = screen.getByRole("status");
    expect(status.textContent).toBe("");
    rerender(<IconAction icon="copy" label="Copied" success />);
    const button = screen.getByRole("button", { name: "Copied" });
    expect(status.textContent).toBe("Copied");
    expect(button.dataset.success).toBe("");
    expect(button.querySelector("path")?.getAttribute("d")).toBe("M5 12 L10 17 L19 7");
  });
});

describe("ProgressRing", () => {
  it.each<[number | null, string | null, string]>([
    [140, "100", "100 100"],
    [-3, "0", "0 100"],
    [42.5, "42.5", "42.5 100"],
    [null, null, "24 100"],
    [Number.NaN, null, "24 100"],
  ])("value %s reports %s", (value, now, dash) => {
    const { container } = render(<ProgressRing value={value} label="Download" />);
    const ring = screen.getByRole("progressbar", { name: "Download" });
    expect(ring.getAttribute("aria-valuenow")).toBe(now);
    expect(ring.classList.contains("is-indeterminate")).toBe(now === null);
    expect(container.querySelector(".vl-progress-ring-value")?.getAttribute("stroke-dasharray")).toBe(dash);
  });
});

describe("SettingRow naming", () => {
  it("names its controls by the row's label and hint unless the caller names them", () => {
    render(
      <>
        <SettingRow id="row-a" label="Autostart">
          <Switch checked={false} onChange={() => {}} />
        </SettingRow>
        <SettingRow id="row-b" label="Port" hint="Shared by HTTP and SOCKS">
          <TextInput defaultValue="7890" />
          <Switch checked onChange={() => {}} aria-label="Own name" />
        </SettingRow>
      </>,
    );
    const [plain, named] = screen.getAllByRole("switch");
    const rowA = document.getElementById("row-a")!;
    expect(plain!.getAttribute("aria-labelledby")).toBe(rowA.firstElementChild!.firstElementChild!.id);
    expect(plain!.hasAttribute("aria-describedby")).toBe(false);
    expect(screen.getByRole("switch", { name: "Autostart" })).toBe(plain);

    const hint = document.querySelector(".vl-setting-hint")!;
    const input = screen.getByRole("textbox", { name: "Port" });
    expect(input.getAttribute("aria-describedby")).toBe(hint.id);
    expect(named!.hasAttribute("aria-labelledby")).toBe(false);
    expect(named!.getAttribute("aria-describedby")).toBe(hint.id);
    expect(hint.getAttribute("title")).toBe("Shared by HTTP and SOCKS");
  });

  it("lets the switch ask for the opposite state without keeping one of its own", () => {
    const onChange = vi.fn();
    render(<Switch checked onChange={onChange} aria-label="TUN" />);
    const toggle = screen.getByRole("switch");
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(false);
    expect([toggle.getAttribute("aria-checked"), toggle.classList.contains("on")]).toEqual(["true", true]);
    fireEvent.keyDown(toggle, { key: " " });
    expect(toggle.hasAttribute("data-instant")).toBe(true);
    fireEvent.pointerDown(toggle);
    expect(toggle.hasAttribute("data-instant")).toBe(false);
  });
});

describe("NodeName", () => {
  it("draws the auto mark, known flags as images and unknown regions as letters, as text only", () => {
    const { container } = render(
      <p>
        <NodeName name={"♻️ Auto \u{1F1EF}\u{1F1F5} | Tokyo <b>01</b> \u{1F1F6}\u{1F1F6}"} />
      </p>,
    );
    const p = container.querySelector("p")!;
    expect(p.firstElementChild?.className).toBe("vl-node-auto-mark");
    const flag = p.querySelector(".vl-node-flag")!;
    expect([flag.getAttribute("role"), flag.getAttribute("aria-label"), flag.getAttribute("data-flag")]).toEqual([
      "img",
      "JP",
      "jp",
    ]);
    expect(flagRule("jp")).toMatch(/jp\.svg/);
    expect(p.querySelector(".vl-node-region")?.textContent).toBe("QQ");
    expect(p.querySelector("b")).toBeNull();
    expect(p.textContent).toBe("Auto Tokyo <b>01</b> QQ");
    expect(flagCount).toBe(257);
  });
});

// The background of the rule that draws a region's flag, or null when there is none.
function flagRule(region: string): string | null {
  for (const sheet of Array.from(document.styleSheets))
    for (const rule of Array.from(sheet.cssRules))
      if (rule instanceof CSSStyleRule && rule.selectorText.includes(`data-flag="${region}"`))
        return rule.style.getPropertyValue("background-image");
  return null;
}

describe("NodeName flag bitmaps", () => {
  it("draws a region's flag from its svg until its bitmap is drawn, once, and keeps the svg when drawing fails", async () => {
    const loads: Array<() => void> = [];
    vi.stubGlobal(
      "Image",
      class {
        onload: (() => void) | null = null;
        set src(_url: string) {
          loads.push(() => this.onload?.());
        }
      },
    );
    const drawImage = vi.fn();
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue({
      drawImage,
    } as unknown as CanvasRenderingContext2D);
    const toDataURL = vi
      .spyOn(HTMLCanvasElement.prototype, "toDataURL")
      .mockReturnValue("data:image/png;base64,QkVSTElO");
    const flagOf = (name: string) => screen.getByTitle(name).querySelector(".vl-node-flag")?.getAttribute("data-flag");
    const Named = ({ name }: { name: string }) => (
      <p title={name}>
        <NodeName name={name} />
      </p>
    );

    render(<Named name={"\u{1F1E9}\u{1F1EA} Berlin"} />);
    expect([flagOf("\u{1F1E9}\u{1F1EA} Berlin"), flagRule("de"), loads.length]).toEqual([
      "de",
      expect.stringMatching(/de\.svg/),
      1,
    ]);
    loads.shift()!();
    expect(flagRule("de")).toContain("data:image/png;base64,QkVSTElO");
    expect(drawImage.mock.calls[0]!.slice(1)).toEqual([0, 0, 32, 24]);
    render(<Named name={"\u{1F1E9}\u{1F1EA} Munich"} />);
    expect([flagOf("\u{1F1E9}\u{1F1EA} Munich"), loads.length]).toEqual(["de", 0]);

    toDataURL.mockImplementation(() => {
      throw new DOMException("insecure", "SecurityError");
    });
    render(<Named name={"\u{1F1EB}\u{1F1F7} Paris"} />);
    loads.shift()!();
    render(<Named name={"\u{1F1EB}\u{1F1F7} Lyon"} />);
    expect([flagOf("\u{1F1EB}\u{1F1F7} Lyon"), flagRule("fr"), loads.length]).toEqual([
      "fr",
      expect.stringMatching(/fr\.svg/),
      0,
    ]);
    vi.unstubAllGlobals();
  });
});

// jsdom lays nothing out: sizes come from the class of the measured element.
function fakeHeights(heights: Record<string, number>) {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    const match = Object.keys(heights).find((cls) => this.classList.contains(cls));
    return match ? heights[match]! : 0;
  });
}

describe("FitItems", () => {
  function List({ count }: { count: number }) {
    const items = Array.from({ length: count }, (_, i) => `item ${i + 1}`);
    return <FitItems items={items} rowHeight={68} label="Profiles" render={(item) => <div key={item}>{item}</div>} />;
  }
  const shown = () => Array.from(document.querySelectorAll(".vl-fit-cells > div"), (d) => d.textContent);
  const pager = () => document.querySelector(".vl-fit-pager > span")?.textContent ?? null;

  it("pages what does not fit and keeps the page in range when the list shrinks", () => {
    fakeHeights({ "vl-fit-items": 300 });
    const { rerender } = render(<List count={4} />);
    expect([shown().length, pager()]).toEqual([4, null]);

    rerender(<List count={9} />);
    expect([shown(), pager()]).toEqual([["item 1", "item 2", "item 3"], "1 / 3"]);
    const next = screen.getByRole("button", { name: "下一页" });
    fireEvent.click(next);
    fireEvent.click(next);
    expect([shown(), pager(), (next as HTMLButtonElement).disabled]).toEqual([
      ["item 7", "item 8", "item 9"],
      "3 / 3",
      true,
    ]);

    rerender(<List count={5} />);
    expect([shown(), pager()]).toEqual([["item 4", "item 5"], "2 / 2"]);
    fireEvent.click(screen.getByRole("button", { name: "上一页" }));
    expect([shown(), pager()]).toEqual([["item 1", "item 2", "item 3"], "1 / 2"]);
  });

  it("shows one empty page without a pager when there are no items", () => {
    fakeHeights({ "vl-fit-items": 300 });
    render(<List count={0} />);
    expect([shown().length, document.querySelector(".vl-fit-pager")]).toEqual([0, null]);
  });
});

describe("VirtualTable", () => {
  function Table({
    count,
    header = true,
    onMoving,
  }: {
    count: number;
    header?: boolean;
    onMoving?: (moving: boolean) => void;
  }) {
    const rows = Array.from({ length: count }, (_, i) => i);
    return (
      <VirtualTable
        items={rows}
        onMoving={onMoving}
        rowHeight={48}
        header={header ? <div className="vl-table-row">Host</div> : undefined}
        empty={<p>Nothing</p>}
        minWidth={1010}
        render={(row, index, moving) => (
          <div key={row} data-row={index} data-moving={moving ? "" : undefined}>
            {row}
            <button>menu {row}</button>
          </div>
        )}
      />
    );
  }
  const rendered = () => Array.from(document.querySelectorAll("[data-row]"), (r) => Number(r.getAttribute("data-row")));

  it("renders only the rows round the visible part and clamps a stale scroll position", () => {
    fakeHeights({ "vl-table-viewport": 480, "vl-table-heading": 36 });
    const { rerender } = render(<Table count={1000} />);
    const viewport = document.querySelector(".vl-table-viewport") as HTMLElement;
    fireEvent.scroll(viewport, { target: { scrollTop: 4836 } });
    const rows = rendered();
    expect([rows[0], rows.at(-1), rows.length]).toEqual([95, 114, 20]);
    const block = document.querySelector("[data-row]")!.parentElement!;
    expect(block.style.top).toBe(`${95 * 48}px`);
    expect(block.parentElement!.style.height).toBe(`${1000 * 48}px`);

    rerender(<Table count={10} />);
    expect(rendered()).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });

  it("follows the position the browser clamps a shrunk list to, so the list grown again shows its rows in view", () => {
    fakeHeights({ "vl-table-viewport": 480, "vl-table-heading": 36 });
    const { rerender } = render(<Table count={1000} />);
    const viewport = document.querySelector(".vl-table-viewport") as HTMLElement;
    fireEvent.scroll(viewport, { target: { scrollTop: 4836 } });
    rerender(<Table count={3} />);
    fireEvent.scroll(viewport, { target: { scrollTop: 0 } });
    rerender(<Table count={1000} />);
    expect(rendered().slice(0, 3)).toEqual([0, 1, 2]);
  });

  it("goes back to its first row when its reset key changes", () => {
    fakeHeights({ "vl-table-viewport": 480, "vl-table-heading": 36 });
    const rows = Array.from({ length: 1000 }, (_, i) => i);
    const table = (filter: string) => (
      <VirtualTable
        items={rows}
        rowHeight={48}
        resetKey={filter}
        render={(row, index) => <div key={row} data-row={index} />}
      />
    );
    const { rerender } = render(table(""));
    const viewport = document.querySelector(".vl-table-viewport") as HTMLElement;
    fireEvent.scroll(viewport, { target: { scrollTop: 4836 } });
    rerender(table(""));
    expect(rendered()[0]).toBe(95);
    rerender(table("JP"));
    expect([rendered()[0], viewport.scrollTop]).toEqual([0, 0]);
  });

  it("draws its rows as moving while flung, whole again at rest, and never while a row's control holds the focus", () => {
    vi.useFakeTimers();
    fakeHeights({ "vl-table-viewport": 480, "vl-table-heading": 36 });
    const told: boolean[] = [];
    const { unmount } = render(<Table count={1000} onMoving={(m) => told.push(m)} />);
    const viewport = document.querySelector(".vl-table-viewport") as HTMLElement;
    const moving = () => document.querySelectorAll("[data-moving]").length;
    // Scrolls of a row or three at a time are read as they go.
    fireEvent.scroll(viewport, { target: { scrollTop: 336 } });
    fireEvent.scroll(viewport, { target: { scrollTop: 432 } });
    expect([moving(), rendered()[0], told]).toEqual([0, 3, []]);
    // Ten rows at once is a fling; it lasts while such scrolls follow, and the page is told once.
    fireEvent.scroll(viewport, { target: { scrollTop: 912 } });
    expect([moving(), rendered().length, told]).toEqual([20, 20, [true]]);
    act(() => void vi.advanceTimersByTime(100));
    fireEvent.scroll(viewport, { target: { scrollTop: 1392 } });
    act(() => void vi.advanceTimersByTime(100));
    expect([moving(), told]).toEqual([20, [true]]);
    act(() => void vi.advanceTimersByTime(50));
    expect([moving(), rendered()[0], told]).toEqual([0, 23, [true, false]]);

    // A focused control of a row is not taken away by a fling.
    screen.getByRole("button", { name: "menu 30" }).focus();
    fireEvent.scroll(viewport, { target: { scrollTop: 1872 } });
    expect([moving(), rendered()[0], told]).toEqual([0, 33, [true, false]]);

    // A table that goes mid-fling leaves the page told of its rest.
    (document.activeElement as HTMLElement).blur();
    fireEvent.scroll(viewport, { target: { scrollTop: 2832 } });
    unmount();
    expect(told).toEqual([true, false, true, false]);
  });

  it("shows the empty content under the heading when there are no rows", () => {
    fakeHeights({ "vl-table-viewport": 480, "vl-table-heading": 36 });
    render(<Table count={0} />);
    const heading = document.querySelector(".vl-table-heading")!;
    expect(heading.nextElementSibling?.textContent).toBe("Nothing");
    expect(rendered()).toEqual([]);
  });
});

describe("inputs forward their element", () => {
  it("gives the caller the native control", () => {
    function Focuser() {
      const [el, setEl] = useState<HTMLInputElement | null>(null);
      return (
        <>
          <TextInput ref={setEl} aria-label="Name" />
          <span data-testid="tag">{el?.tagName ?? ""}</span>
        </>
      );
    }
    render(<Focuser />);
    expect(screen.getByTestId("tag").textContent).toBe("INPUT");
  });
});
