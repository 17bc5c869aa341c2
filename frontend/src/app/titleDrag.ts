// Dragging the frameless window by its title bar. A press on an empty part of the bar arms the
// drag; the native move starts only once the pointer moves with the button still down, so clicks
// and double-clicks on the bar stay clicks.
const kPrimary = 0;
const kPrimaryHeld = 1;

// Elements that keep their own meaning for a press.
export function isTitleBarControl(target: Element | null): boolean {
  return target?.closest('button, input, select, textarea, a, [role="button"]') != null;
}

export interface TitleDrag {
  down(e: { button: number; target: Element | null }): void;
  move(e: { buttons: number }): void;
  up(): void;
}

export function createTitleDrag(startMove: () => void): TitleDrag {
  let armed = false;
  return {
    down(e) {
      armed = e.button === kPrimary && !isTitleBarControl(e.target);
    },
    move(e) {
      if (!armed) return;
      armed = false;
      if ((e.buttons & kPrimaryHeld) !== 0) startMove();
    },
    up() {
      armed = false;
    },
  };
}
