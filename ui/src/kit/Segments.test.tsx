import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { segmentKeyTarget, Segments, type Option } from "./Segments";

afterEach(cleanup);

const abcd: Option<string>[] = [
  { value: "a", label: "A" },
  { value: "b", label: "B", disabled: true },
  { value: "c", label: "C" },
  { value: "d", label: "D" },
];

describe("segmentKeyTarget", () => {
  it.each<[string, string, number | null]>([
    ["a", "ArrowRight", 2], // skips the disabled option
    ["c", "ArrowLeft", 0],
    ["d", "ArrowRight", 0], // wraps round at the end
    ["a", "ArrowLeft", 3], // and at the start
    ["c", "ArrowDown", 3],
    ["c", "ArrowUp", 0],
    ["c", "Home", 0],
    ["a", "End", 3],
    // A value among no enabled option sits before the first one.
    ["x", "ArrowRight", 0],
    ["x", "ArrowLeft", 3],
    ["b", "ArrowDown", 0],
    ["a", "Enter", null],
    ["a", "Tab", null],
  ])("from %s, %s selects option %s", (value, key, target) => {
    expect(segmentKeyTarget(abcd, value, key, false)).toBe(target);
  });

  it("does nothing when the group or every option is disabled", () => {
    expect(segmentKeyTarget(abcd, "a", "End", true)).toBeNull();
    const allOff = abcd.map((o) => ({ ...o, disabled: true }));
    expect(segmentKeyTarget(allOff, "a", "Home", false)).toBeNull();
  });
});

function Harness({
  initial,
  disabled = false,
  onChange,
}: {
  initial: string;
  disabled?: boolean;
  onChange?: (v: string) => void;
}) {
  const [value, setValue] = useState(initial);
  return (
    <Segments
      label="Mode"
      value={value}
      options={abcd}
      disabled={disabled}
      onChange={(v) => {
        onChange?.(v);
        setValue(v);
      }}
    />
  );
}

describe("Segments", () => {
  it("selection follows focus on the arrow keys and the last key press turns transitions off", () => {
    render(<Harness initial="a" />);
    const group = screen.getByRole("radiogroup", { name: "Mode" });
    const radios = screen.getAllByRole("radio");
    expect(radios.map((r) => r.tabIndex)).toEqual([0, -1, -1, -1]);

    const right = fireEvent.keyDown(radios[0]!, { key: "ArrowRight" });
    expect(right).toBe(false); // default prevented
    expect(radios[2]!.getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement).toBe(radios[2]);
    expect(group.style.getPropertyValue("--segment-index")).toBe("2");
    expect(group.hasAttribute("data-instant")).toBe(true);

    fireEvent.pointerDown(group);
    expect(group.hasAttribute("data-instant")).toBe(false);
    fireEvent.click(radios[3]!);
    expect(radios[3]!.getAttribute("aria-checked")).toBe("true");
  });

  it("marks an unknown value, checks nothing and makes the first segment the tab stop", () => {
    render(<Harness initial="zz" />);
    const group = screen.getByRole("radiogroup");
    expect(group.hasAttribute("data-unknown")).toBe(true);
    expect(screen.getAllByRole("radio").filter((r) => r.getAttribute("aria-checked") === "true")).toHaveLength(0);
    expect(screen.getAllByRole("radio").map((r) => r.tabIndex)).toEqual([0, -1, -1, -1]);
    expect(group.style.getPropertyValue("--segment-index")).toBe("0");
    expect(group.style.getPropertyValue("--segment-count")).toBe("4");
  });

  it("swallows the arrow keys when disabled and changes nothing", () => {
    const onChange = vi.fn();
    render(<Harness initial="a" disabled onChange={onChange} />);
    const notPrevented = fireEvent.keyDown(screen.getByRole("radiogroup"), { key: "End" });
    expect(notPrevented).toBe(false);
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getAllByRole("radio").every((r) => (r as HTMLButtonElement).disabled)).toBe(true);
  });
});
