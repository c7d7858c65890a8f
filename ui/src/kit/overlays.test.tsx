import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { Button } from "./Button";
import { Modal } from "./Modal";
import { ModalStack } from "./modalStack";
import { Popover } from "./Popover";
import { LONG_LIST, Select, listKeyTarget } from "./Select";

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
    expect([stack.top("page2"), stack.top("inner"), stack.rank("inner"), stack.rank("gone")]).toEqual([
      true,
      false,
      1,
      0,
    ]);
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
  ])(
    "Escape, the close button and the mask with closeDisabled $closeDisabled call onCancel $calls times each; Escape never reaches the page",
    ({ closeDisabled, calls }) => {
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
    },
  );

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
    // No tooltip of its own value: it would stand over the first option of the open list.
    expect([seen, trigger.textContent, trigger.hasAttribute("title")]).toEqual([["3"], "3 h", false]);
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
    expect(screen.getByRole("combobox").hasAttribute("title")).toBe(false);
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

describe("Select over a long list", () => {
  beforeAll(() => setLanguage("en"));
  afterAll(() => setLanguage("zh"));
  // jsdom lays nothing out: the list gets the height of about eight options.
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(234);
  });
  afterEach(() => vi.restoreAllMocks());
  const COUNT = 3000;
  const options = Array.from({ length: COUNT }, (_, i) => ({
    value: `n${i}`,
    label: `Node ${String(i).padStart(4, "0")}`,
  }));
  const settleFrames = async () => {
    await act(async () => {});
    await nextFrame();
    await act(async () => {});
  };
  const drawn = () => Array.from(document.querySelectorAll<HTMLElement>("[role='option']"), (o) => o.textContent);
  const search = () => screen.getByRole("combobox", { name: "Search" }) as HTMLInputElement;
  const highlighted = () => document.getElementById(search().getAttribute("aria-activedescendant") ?? "")?.textContent;
  const trigger = (name = "Node") => screen.getByRole("button", { name });

  function One({ onChange = () => {} }: { onChange?: (v: string) => void }) {
    const [value, setValue] = useState("n1500");
    return (
      <Select
        label="Node"
        value={value}
        options={options}
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
      />
    );
  }

  it("opens on the chosen option with the focus in its search, drawing only the options in view", async () => {
    expect(COUNT).toBeGreaterThan(LONG_LIST);
    render(<One />);
    fireEvent.click(trigger());
    await settleFrames();
    expect(document.activeElement).toBe(search());
    expect(highlighted()).toBe("Node 1500");
    expect(drawn().length).toBeLessThan(40);
    expect(drawn()).toContain("Node 1500");
    expect(screen.getByRole("option", { name: "Node 1500" }).getAttribute("aria-selected")).toBe("true");
    // No tooltip of its own value over the list.
    expect(trigger().hasAttribute("title")).toBe(false);
  });

  it.each([
    { keys: ["ArrowDown", "ArrowDown", "Enter"], chosen: "n1502" },
    { keys: ["ArrowUp", "Enter"], chosen: "n1499" },
    { keys: ["End", "Enter"], chosen: `n${COUNT - 1}` },
    { keys: ["End", "Home", "Enter"], chosen: "n0" },
  ])("keys $keys choose $chosen, close the list and give the focus back", async ({ keys, chosen }) => {
    const onChange = vi.fn();
    render(<One onChange={onChange} />);
    fireEvent.keyDown(trigger(), { key: "ArrowDown" });
    await settleFrames();
    for (const key of keys) fireEvent.keyDown(search(), { key });
    await settleFrames();
    expect(onChange.mock.calls).toEqual([[chosen]]);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger());
    expect(trigger().textContent).toBe(options.find((o) => o.value === chosen)!.label);
  });

  it("searches as the user types on the trigger, tells when nothing matches, and starts from the top again when cleared", async () => {
    const onChange = vi.fn();
    render(<One onChange={onChange} />);
    fireEvent.keyDown(trigger(), { key: "7" });
    await settleFrames();
    expect(search().value).toBe("7");
    fireEvent.change(search(), { target: { value: "node 27" } });
    expect(drawn()[0]).toBe("Node 2700");
    expect(drawn().every((text) => text?.startsWith("Node 27"))).toBe(true);
    expect(highlighted()).toBe("Node 2700");
    fireEvent.change(search(), { target: { value: "zzz" } });
    expect([drawn(), screen.getByRole("status").textContent]).toEqual([[], "No match"]);
    fireEvent.keyDown(search(), { key: "Enter" });
    fireEvent.change(search(), { target: { value: "" } });
    expect(drawn()[0]).toBe("Node 0000");
    fireEvent.click(screen.getByRole("option", { name: "Node 0003" }));
    await settleFrames();
    expect(onChange.mock.calls).toEqual([["n3"]]);
  });

  it("closes on Escape without a choice and without closing the dialog it sits in", async () => {
    const onChange = vi.fn();
    const onCancel = vi.fn();
    render(
      <Modal open title="Edit" onCancel={onCancel}>
        <One onChange={onChange} />
      </Modal>,
    );
    fireEvent.click(trigger());
    await settleFrames();
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    fireEvent.keyDown(search(), { key: "Escape" });
    await settleFrames();
    expect([onChange.mock.calls.length, onCancel.mock.calls.length]).toEqual([0, 0]);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger());
    expect(screen.getByRole("dialog", { name: "Edit" })).toBeTruthy();
  });

  it("a multiple choice stays open and reports the whole list on every toggle; Enter never submits the form", async () => {
    const seen: string[][] = [];
    const submitted = vi.fn();
    function Many() {
      const [value, setValue] = useState<string[]>(["n5"]);
      return (
        <form onSubmit={submitted}>
          <Select
            multiple
            label="Members"
            value={value}
            options={options}
            onChange={(v) => {
              seen.push(v);
              setValue(v);
            }}
          />
        </form>
      );
    }
    render(<Many />);
    expect(trigger("Members").textContent).toBe("Node 0005");
    fireEvent.click(trigger("Members"));
    await settleFrames();
    expect(screen.getByRole("listbox").getAttribute("aria-multiselectable")).toBe("true");
    fireEvent.keyDown(search(), { key: "Enter" });
    fireEvent.click(screen.getByRole("option", { name: "Node 0005" }));
    await settleFrames();
    expect(seen).toEqual([["n5", "n0"], ["n0"]]);
    expect(screen.getByRole("listbox")).toBeTruthy();
    expect(submitted).not.toHaveBeenCalled();
    expect(trigger("Members").textContent).toBe("Node 0000");
  });

  it.each([
    { key: "ArrowDown", from: 0, to: 2 },
    { key: "ArrowDown", from: 3, to: 3 },
    { key: "ArrowUp", from: 2, to: 0 },
    { key: "ArrowUp", from: -1, to: 0 },
    { key: "Home", from: 3, to: 0 },
    { key: "End", from: 0, to: 3 },
    { key: "PageDown", from: 0, to: 2 },
    { key: "PageDown", from: 2, to: 3 },
    { key: "PageUp", from: 3, to: 2 },
    { key: "PageUp", from: 2, to: 0 },
    { key: "Enter", from: 0, to: null },
  ])("$key from $from highlights $to, passing the disabled option", ({ key, from, to }) => {
    const shown = ["a", "b", "c", "d"].map((value) => ({ value, label: value, disabled: value === "b" }));
    expect(listKeyTarget(shown, from, key, 2)).toBe(to);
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
