import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button } from "./Button";
import { Modal } from "./Modal";
import { ModalStack } from "./modalStack";
import { Popover } from "./Popover";
import { Select } from "./Select";

afterEach(cleanup);

const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

describe("ModalStack", () => {
  it("keeps nested modals above their parents whatever the order of registration", () => {
    const stack = new ModalStack();
    const seen: string[][] = [];
    stack.subscribe(() => seen.push(stack.ids()));
    stack.register("inner", "outer"); // the child's layout effect runs first
    stack.register("outer", null);
    stack.register("page2", null);
    expect(stack.ids()).toEqual(["outer", "inner", "page2"]);
    expect([stack.top("page2"), stack.top("inner"), stack.rank("inner"), stack.rank("gone")]).toEqual([true, false, 1, 0]);
    stack.unregister("page2");
    expect([stack.top("inner"), seen.length]).toEqual([true, 4]);
  });
});

function Dialog({
  title,
  closeDisabled,
  onCancel,
  children,
  footer,
  width,
}: {
  title: string;
  closeDisabled?: boolean;
  onCancel: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  width?: number;
}) {
  return (
    <Modal open title={title} onCancel={onCancel} closeDisabled={closeDisabled} footer={footer} width={width}>
      {children}
    </Modal>
  );
}

describe("Modal", () => {
  it.each([
    { closeDisabled: true, calls: 0 },
    { closeDisabled: false, calls: 1 },
  ])("Escape, the close button and the mask with closeDisabled $closeDisabled call onCancel $calls times each; Escape never reaches the page", ({ closeDisabled, calls }) => {
    const onCancel = vi.fn();
    const page = vi.fn();
    window.addEventListener("keydown", page);
    render(<Dialog title="Edit" closeDisabled={closeDisabled} onCancel={onCancel} />);
    const box = screen.getByRole("dialog", { name: "Edit" });
    const notPrevented = fireEvent.keyDown(box, { key: "Escape" });
    window.removeEventListener("keydown", page);
    expect([onCancel.mock.calls.length, page.mock.calls.length, notPrevented]).toEqual([calls, 0, false]);
    const close = screen.getByRole("button", { name: "关闭" }) as HTMLButtonElement;
    expect(close.disabled).toBe(closeDisabled);
    fireEvent.click(close);
    expect(onCancel).toHaveBeenCalledTimes(calls * 2);
    const mask = document.querySelector(".vl-modal-mask")!;
    fireEvent.pointerDown(mask);
    fireEvent.mouseDown(mask);
    fireEvent.pointerUp(mask);
    fireEvent.mouseUp(mask);
    fireEvent.click(mask);
    expect(onCancel).toHaveBeenCalledTimes(calls * 3);
  });

  it("stacks a nested modal on top: only it answers, the outer one is hidden, then takes the focus back", async () => {
    const outerCancel = vi.fn();
    const innerCancel = vi.fn();
    function Nested({ inner }: { inner: boolean }) {
      return (
        <Dialog title="Outer" onCancel={outerCancel}>
          <input aria-label="outer field" />
          <Modal open={inner} title="Inner" onCancel={innerCancel} />
        </Dialog>
      );
    }
    const { rerender } = render(<Nested inner />);
    const masks = document.querySelectorAll<HTMLElement>(".vl-modal-mask");
    expect(Array.from(masks, (m) => m.style.zIndex)).toEqual(["calc(var(--z-modal) + 0)", "calc(var(--z-modal) + 2)"]);
    const [outerBox, innerBox] = Array.from(document.querySelectorAll<HTMLElement>(".vl-modal"));
    expect([outerBox!.getAttribute("aria-hidden"), innerBox!.hasAttribute("aria-hidden")]).toEqual(["true", false]);

    fireEvent.keyDown(innerBox!, { key: "Escape" });
    fireEvent.click(outerBox!.querySelector("button")!);
    expect([innerCancel.mock.calls.length, outerCancel.mock.calls.length]).toEqual([1, 0]);

    rerender(<Nested inner={false} />);
    expect(document.querySelectorAll(".vl-modal")).toHaveLength(1);
    expect(outerBox!.hasAttribute("aria-hidden")).toBe(false);
    await nextFrame();
    expect(outerBox!.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(outerBox!, { key: "Escape" });
    expect(outerCancel).toHaveBeenCalledTimes(1);
  });

  it("shows a footer only when given one, and sets the box width", () => {
    render(
      <>
        <Dialog title="A" onCancel={() => {}} footer="" width={680} />
        <Dialog title="B" onCancel={() => {}} footer={<div className="actions">ok</div>} />
      </>,
    );
    const [a, b] = Array.from(document.querySelectorAll<HTMLElement>(".vl-modal"));
    expect(a!.querySelector(".vl-modal-footer")).toBeNull();
    expect(a!.style.getPropertyValue("--vl-modal-width")).toBe("680px");
    expect(b!.querySelector(".vl-modal-footer > .actions")?.textContent).toBe("ok");
    expect(a!.hasAttribute("aria-describedby")).toBe(false);
  });

  it("rebuilds its content on every opening, so forms start fresh", () => {
    function Form({ open }: { open: boolean }) {
      return (
        <Modal open={open} title="Rename" onCancel={() => {}}>
          <input aria-label="name" defaultValue="initial" />
        </Modal>
      );
    }
    const { rerender } = render(<Form open />);
    fireEvent.change(screen.getByRole("textbox", { name: "name" }), { target: { value: "typed" } });
    rerender(<Form open={false} />);
    expect(screen.queryByRole("textbox", { name: "name" })).toBeNull();
    rerender(<Form open />);
    expect((screen.getByRole("textbox", { name: "name" }) as HTMLInputElement).value).toBe("initial");
  });
});

describe("Select", () => {
  async function choose(name: string) {
    fireEvent.click(screen.getByRole("combobox"));
    await act(async () => {});
    // The page policy refuses style elements without its nonce: the open list adds none.
    expect(document.querySelectorAll("style")).toHaveLength(0);
    const option = screen.getByRole("option", { name });
    act(() => option.focus());
    fireEvent.keyDown(option, { key: "Enter" });
    await act(async () => {});
  }

  it("reports numeric values as text and shows the chosen label", async () => {
    const seen: string[] = [];
    function Interval() {
      const [value, setValue] = useState(1);
      return (
        <Select
          label="Interval"
          value={value}
          options={[1, 3, 5].map((n) => ({ value: n, label: `${n} h` }))}
          onChange={(v) => {
            seen.push(v);
            setValue(Number(v));
          }}
        />
      );
    }
    render(<Interval />);
    await choose("3 h");
    const trigger = screen.getByRole("combobox", { name: "Interval" });
    expect([seen, trigger.textContent, trigger.title]).toEqual([["3"], "3 h", "3 h"]);
  });

  it("reports the whole list of chosen values on every change of a multiple select", async () => {
    const seen: string[][] = [];
    function Levels() {
      const [value, setValue] = useState<string[]>(["info"]);
      return (
        <Select
          multiple
          label="Levels"
          value={value}
          options={["debug", "info", "warning"].map((v) => ({ value: v, label: v.toUpperCase() }))}
          onChange={(v) => {
            seen.push(v);
            setValue(v);
          }}
        />
      );
    }
    render(<Levels />);
    expect(screen.getByRole("combobox").textContent).toBe("INFO");
    await choose("WARNING");
    expect(seen).toEqual([["info", "warning"]]);
    expect(screen.getByRole("combobox").textContent).toBe("INFO, WARNING");
  });

  it.each([
    { value: "", options: [{ value: "a", label: "A" }], text: "—", disabled: false },
    { value: "gone", options: [{ value: "a", label: "A" }], text: "gone", disabled: false },
    { value: "a", options: [], text: "a", disabled: true },
  ])("value $value among $options.length options shows $text", ({ value, options, text, disabled }) => {
    render(<Select label="Pick" value={value} options={options} onChange={() => {}} />);
    const trigger = screen.getByRole("combobox") as HTMLButtonElement;
    expect([trigger.textContent, trigger.disabled]).toEqual([text, disabled]);
  });
});

describe("Popover", () => {
  it("closes when its content calls close, and announces every opening", async () => {
    const onOpen = vi.fn();
    const picked = vi.fn();
    render(
      <Popover label="Row menu" trigger={<Button>⋯</Button>} onOpen={onOpen}>
        {(close) => (
          <button
            onClick={() => {
              picked();
              close();
            }}
          >
            Copy host
          </button>
        )}
      </Popover>,
    );
    const trigger = screen.getByRole("button", { name: "Row menu" });
    fireEvent.click(trigger);
    await act(async () => {});
    expect(screen.getByRole("dialog", { name: "Row menu" }).className).toBe("vl-popover-panel");
    fireEvent.click(screen.getByRole("button", { name: "Copy host" }));
    await act(async () => {});
    expect(trigger.hasAttribute("data-popup-open")).toBe(false);
    fireEvent.click(trigger);
    await act(async () => {});
    expect([picked.mock.calls.length, onOpen.mock.calls.length]).toEqual([1, 2]);
    expect(screen.getByRole("button", { name: "Copy host" })).toBeTruthy();
  });
});
