import type { Point } from "../state/app_state";

export interface Size {
  width: number;
  height: number;
}

const MARGIN = 4;

/**
 * Where a menu opened at the pointer goes so that it stays inside the window: to the left of the
 * pointer when its right edge would come within 4 px of the window's, upwards likewise at the
 * bottom, and never within 4 px of the left or top edge.
 */
export function placeMenu(pointer: Point, menu: Size, viewport: Size): Point {
  let x = pointer.x;
  let y = pointer.y;
  if (x + menu.width > viewport.width - MARGIN) x = pointer.x - menu.width;
  if (y + menu.height > viewport.height - MARGIN) y = pointer.y - menu.height;
  return { x: Math.max(MARGIN, x), y: Math.max(MARGIN, y) };
}
