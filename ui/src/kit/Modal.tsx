import { Dialog } from "@base-ui/react/dialog";
import {
  createContext,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useSyncExternalStore,
  type CSSProperties,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { useText } from "../i18n";
import { Button } from "./Button";
import { modalStack } from "./modalStack";

/** The id of the modal whose body holds the current subtree. */
const ModalParent = createContext<string | null>(null);

export interface ModalProps {
  /** Whether the modal is shown; only the caller changes it. */
  open: boolean;
  title: ReactNode;
  children?: ReactNode;
  /** Called for every close request that is granted; the caller then sets `open` to false. */
  onCancel: () => void;
  /** The footer's content (usually a div of class `actions`); an empty value shows no footer. */
  footer?: ReactNode;
  /** The box's width in px. */
  width?: number;
  /** The caller is busy: no close request is granted and the close button is disabled. */
  closeDisabled?: boolean;
}

function isEmpty(node: ReactNode): boolean {
  return node === undefined || node === null || node === false || node === "";
}

// Escape presses already answered by a modal box, so that the same press never
// counts twice when the dialog's own dismissal sees it too.
const answeredKeys = new WeakSet<Event>();

export function Modal({ open, title, children, onCancel, footer, width = 560, closeDisabled = false }: ModalProps) {
  const t = useText();
  const id = useId();
  const parent = useContext(ModalParent);
  const box = useRef<HTMLDivElement>(null);

  // Register before the screen is painted, so nested modals and their parents
  // agree on the order in the same frame.
  useLayoutEffect(() => {
    if (!open) return;
    modalStack.register(id, parent);
    return () => modalStack.unregister(id);
  }, [open, id, parent]);

  const top = useSyncExternalStore(modalStack.subscribe, () => modalStack.top(id));
  const rank = useSyncExternalStore(modalStack.subscribe, () => modalStack.rank(id));

  // The top modal takes the focus on the next frame unless it already holds it.
  useEffect(() => {
    if (!open || !top) return;
    const frame = requestAnimationFrame(() => {
      const element = box.current;
      if (element && !element.contains(document.activeElement)) element.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [open, top]);

  const latest = useRef({ top, closeDisabled, onCancel });
  latest.current = { top, closeDisabled, onCancel };

  function requestClose() {
    const state = latest.current;
    if (!state.top || state.closeDisabled) return;
    state.onCancel();
  }

  function handleKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key !== "Escape" || !latest.current.top) return;
    // The press stops here: no page handler and no outer modal sees it.
    event.preventDefault();
    event.stopPropagation();
    if (answeredKeys.has(event.nativeEvent)) return;
    answeredKeys.add(event.nativeEvent);
    requestClose();
  }

  const layer = { zIndex: `calc(var(--z-modal) + ${rank * 2})` } as CSSProperties;

  return (
    <Dialog.Root
      open={open}
      modal={top}
      onOpenChange={(next, details) => {
        if (next) return;
        const event = details.event as Event | undefined;
        if (event && answeredKeys.has(event)) return;
        if (event) answeredKeys.add(event);
        requestClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Backdrop forceRender className="vl-modal-mask" style={layer} />
        <Dialog.Viewport className="vl-modal-viewport" data-centered="true" style={layer}>
          <Dialog.Popup
            ref={box}
            initialFocus={false}
            className="vl-modal"
            style={{ "--vl-modal-width": `${width}px` } as CSSProperties}
            aria-hidden={top ? undefined : true}
            onKeyDown={handleKeyDown}
          >
            <header className="vl-modal-header">
              <Dialog.Title className="vl-modal-title" title={typeof title === "string" ? title : undefined}>
                {title}
              </Dialog.Title>
              <Button
                iconOnly
                size="small"
                aria-label={t("studio.close")}
                disabled={closeDisabled}
                onClick={requestClose}
              >
                ×
              </Button>
            </header>
            <div className="vl-modal-body">
              <ModalParent.Provider value={id}>{children}</ModalParent.Provider>
            </div>
            {!isEmpty(footer) && <div className="vl-modal-footer">{footer}</div>}
          </Dialog.Popup>
        </Dialog.Viewport>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
