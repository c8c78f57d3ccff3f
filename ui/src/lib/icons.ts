/**
 * Line icons on a 24-unit grid, drawn with a 2-unit round stroke in the
 * current colour. Each icon is a list of path data strings.
 */

function circle(cx: number, cy: number, r: number): string {
  return `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
}

function ellipse(cx: number, cy: number, rx: number, ry: number): string {
  return `M${cx - rx} ${cy}a${rx} ${ry} 0 1 0 ${2 * rx} 0a${rx} ${ry} 0 1 0 ${-2 * rx} 0`;
}

function rect(x: number, y: number, w: number, h: number, r: number): string {
  return (
    `M${x + r} ${y}h${w - 2 * r}a${r} ${r} 0 0 1 ${r} ${r}v${h - 2 * r}a${r} ${r} 0 0 1 ${-r} ${r}` +
    `h${-(w - 2 * r)}a${r} ${r} 0 0 1 ${-r} ${-r}v${-(h - 2 * r)}a${r} ${r} 0 0 1 ${r} ${-r}z`
  );
}

export const ICONS = {
  notepad: [rect(5, 3, 14, 18, 2), 'M9 8h6M9 12h6M9 16h3.5'],
  node: [rect(4, 4, 16, 6.5, 1.5), rect(4, 13.5, 16, 6.5, 1.5), 'M8 7.25h.01M8 16.75h.01M12 7.25h4M12 16.75h4'],
  settings: ['M4 6h8M16 6h4M4 12h2M10 12h10M4 18h10M18 18h2', circle(14, 6, 2), circle(8, 12, 2), circle(16, 18, 2)],
  sign: ['M4 20h16', 'M14.5 4.5l3 3L9 16H6v-3z'],
  lock: [rect(5, 11, 14, 10, 2), 'M8 11V8a4 4 0 0 1 8 0v3'],
  unlock: [rect(5, 11, 14, 10, 2), 'M8 11V8a4 4 0 0 1 7.6-1.7'],
  shield: ['M12 3l7 3v5.2c0 4.4-3 8.1-7 9.8-4-1.7-7-5.4-7-9.8V6z', 'M9 12l2 2 4-4'],
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  alert: [circle(12, 12, 9), 'M12 7.5v5.5M12 16.5h.01'],
  x: ['M6 6l12 12M18 6L6 18'],
  copy: [rect(8.5, 8.5, 11.5, 11.5, 2), 'M15.5 8.5V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7.5a2 2 0 0 0 2 2h2.5'],
  paste: ['M9 3.5h6v3H9z', 'M9 5H7a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V7a2 2 0 0 0-2-2h-2', 'M9 12h6M9 16h4'],
  undo: ['M9 5L4 10l5 5', 'M4 10h10a5.5 5.5 0 0 1 0 11h-3'],
  refresh: ['M20 12a8 8 0 1 1-2.34-5.66', 'M20 4v5h-5'],
  at: [circle(12, 12, 3.5), 'M15.5 8.5v5a2.5 2.5 0 0 0 5 0V12a8.5 8.5 0 1 0-3.3 6.7'],
  contacts: [circle(9, 8, 3.5), 'M3 20a6 6 0 0 1 12 0', 'M16 4.6a3.5 3.5 0 0 1 0 6.8', 'M18 14.6a6 6 0 0 1 3 5.4'],
  id: [rect(3, 5, 18, 14, 2), circle(9, 11, 2), 'M6 16a3 3 0 0 1 6 0', 'M15 10h3M15 14h3'],
  key: [circle(8, 15.5, 4), 'M11 12.5L20 3.5', 'M17 6.5l2.5 2.5', 'M14.5 9l2 2'],
  plus: ['M12 5v14M5 12h14'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13a1 1 0 0 0 1 1h8a1 1 0 0 0 1-1l1-13', 'M10 11v6M14 11v6'],
  search: [circle(11, 11, 6.5), 'M16 16l4.5 4.5'],
  send: ['M21 3L10 14', 'M21 3l-6.5 18-4.5-7-7-4.5z'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13.5 6.5l4 4'],
  file: ['M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z', 'M14 3v5h5'],
  chat: ['M4 6a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H9l-5 4z'],
  folder: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  paperclip: ['M20 11.5l-7.8 7.8a4.5 4.5 0 0 1-6.4-6.4l8.2-8.2a3 3 0 0 1 4.2 4.2l-8.1 8.1a1.5 1.5 0 0 1-2.1-2.1l7.5-7.5'],
  ban: [circle(12, 12, 9), 'M5.6 5.6l12.8 12.8'],
  coins: [
    ellipse(10, 6.5, 6, 2.5),
    'M4 6.5v5c0 1.4 2.7 2.5 6 2.5s6-1.1 6-2.5v-5',
    'M4 11.5v5c0 1.4 2.7 2.5 6 2.5.9 0 1.8-.1 2.6-.3',
    circle(17.5, 16.5, 3.5),
  ],
  broadcast: [circle(12, 12, 2), 'M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 7M5.6 5.6a9 9 0 0 0 0 12.8M18.4 5.6a9 9 0 0 1 0 12.8'],
  activity: ['M3 12h4l3-7 4 14 3-7h4'],
} as const satisfies Record<string, readonly string[]>;

export type IconName = keyof typeof ICONS;
