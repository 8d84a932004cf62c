// Our own icon drawings: a 24 by 24 view box, filled shapes or strokes of the
// current fill colour. Strokes are drawn by the Icon component (2 px, round).
export interface IconDrawing {
  /** Filled paths. */
  fill?: string[]
  /** Stroked paths. */
  stroke?: string[]
}

const s = (...stroke: string[]): IconDrawing => ({ stroke })
const f = (...fill: string[]): IconDrawing => ({ fill })

export const ICONS: Record<string, IconDrawing> = {
  add: s('M12 5v14', 'M5 12h14'),
  arrowDown: s('M12 5v14', 'M6 13l6 6 6-6'),
  arrow: f('M2 0h20L12 10z'),
  arrowRight: s('M5 12h14', 'M13 6l6 6-6 6'),
  check: s('M5 12.5l4.5 4.5L19 7.5'),
  chevron: s('M6 9l6 6 6-6'),
  clear2: s('M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13'),
  clear: s('M4 20h16', 'M14 4l6 6-8 8H8l-4-4z'),
  close: s('M6 6l12 12', 'M18 6L6 18'),
  code: s('M8 7l-5 5 5 5', 'M16 7l5 5-5 5', 'M14 4l-4 16'),
  collapse: s('M8 4v4H4', 'M16 4v4h4', 'M8 20v-4H4', 'M16 20v-4h4'),
  copy: s('M9 9h11v11H9z', 'M5 15H4V4h11v1'),
  delete: s('M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 13h10l1-13', 'M9 7V4h6v3'),
  disabled: s('M12 3a9 9 0 1 0 0.01 0z', 'M5.6 5.6l12.8 12.8'),
  drag: f('M8 5h3v3H8z', 'M13 5h3v3h-3z', 'M8 10.5h3v3H8z', 'M13 10.5h3v3h-3z', 'M8 16h3v3H8z', 'M13 16h3v3h-3z'),
  edit: s('M4 20h4L19 9l-4-4L4 16z', 'M13 7l4 4'),
  empty: s('M3 13l3-8h12l3 8v6H3z', 'M3 13h5l1 2h6l1-2h5'),
  error: s('M12 3a9 9 0 1 0 0.01 0z', 'M9 9l6 6', 'M15 9l-6 6'),
  expand: s('M4 9V4h5', 'M20 9V4h-5', 'M4 15v5h5', 'M20 15v5h-5'),
  file: s('M6 3h8l4 4v14H6z', 'M14 3v4h4'),
  filter: s('M4 5h16l-6 7v6l-4 2v-8z'),
  folder: s('M3 6h6l2 2h10v11H3z'),
  forbidden: s('M12 3a9 9 0 1 0 0.01 0z', 'M18.4 5.6L5.6 18.4'),
  github: s('M9 19c-4 1.3-4-2-6-2.5', 'M15 21v-3.5c0-1 .1-1.4-.5-2 2.8-.3 5.5-1.4 5.5-6a4.6 4.6 0 0 0-1.3-3.2 4.2 4.2 0 0 0-.1-3.2s-1.1-.3-3.5 1.3a12 12 0 0 0-6.2 0C6.5 2.8 5.4 3.1 5.4 3.1a4.2 4.2 0 0 0-.1 3.2A4.6 4.6 0 0 0 4 9.5c0 4.6 2.7 5.7 5.5 6-.6.6-.6 1.2-.5 2V21'),
  grant: s('M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z', 'M8.5 12l2.5 2.5 4.5-5'),
  ip: s('M12 21s-7-6.2-7-11.5a7 7 0 0 1 14 0C19 14.8 12 21 12 21z', 'M12 7a2.5 2.5 0 1 0 0.01 0z'),
  language: s('M12 3a9 9 0 1 0 0.01 0z', 'M3 12h18', 'M12 3c2.5 2.7 3.7 5.7 3.7 9s-1.2 6.3-3.7 9c-2.5-2.7-3.7-5.7-3.7-9S9.5 5.7 12 3z'),
  link: s('M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'),
  loading: s('M12 3a9 9 0 1 0 9 9'),
  log: s('M5 3h14v18H5z', 'M8 8h8', 'M8 12h8', 'M8 16h5'),
  logo: f('M12 2l9 5v10l-9 5-9-5V7z'),
  maximize2: s('M8 8h12v12H8z', 'M4 16V4h12'),
  maximize: s('M5 5h14v14H5z'),
  messageError: f('M12 2a10 10 0 1 0 0.01 0zM8.7 7.3L12 10.6l3.3-3.3 1.4 1.4-3.3 3.3 3.3 3.3-1.4 1.4-3.3-3.3-3.3 3.3-1.4-1.4 3.3-3.3-3.3-3.3z'),
  messageInfo: f('M12 2a10 10 0 1 0 0.01 0zM11 10h2v7h-2zM11 6.5h2v2h-2z'),
  messageSuccess: f('M12 2a10 10 0 1 0 0.01 0zM10.5 16.2l-4-4 1.4-1.4 2.6 2.6 5.6-5.6 1.4 1.4z'),
  messageWarn: f('M12 2L1 21h22zM11 9h2v6h-2zM11 16.5h2v2h-2z'),
  minimize: s('M5 12h14'),
  more: f('M5 10.5h3v3H5z', 'M10.5 10.5h3v3h-3z', 'M16 10.5h3v3h-3z'),
  notworking: s('M12 3a9 9 0 1 0 0.01 0z', 'M12 7v6', 'M12 16.5v.5'),
  overview: s('M4 4h7v7H4z', 'M13 4h7v7h-7z', 'M4 13h7v7H4z', 'M13 13h7v7h-7z'),
  pause: f('M7 5h3v14H7z', 'M14 5h3v14h-3z'),
  pinFill: f('M9 3h6l-1 6 4 4v2h-5v6l-1 1-1-1v-6H6v-2l4-4z'),
  pin: s('M9 3h6l-1 6 4 4v2H6v-2l4-4z', 'M12 15v6'),
  play: f('M7 4l13 8-13 8z'),
  plugins: s('M9 3v4', 'M15 3v4', 'M6 7h12v5a6 6 0 0 1-12 0z', 'M12 18v3'),
  policy: s('M6 3h12v18H6z', 'M9 8h6', 'M9 12h6', 'M9 16h3'),
  preview: s('M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z', 'M12 9a3 3 0 1 0 0.01 0z'),
  profiles: s('M4 6h16', 'M4 12h16', 'M4 18h10'),
  refresh: s('M20 12a8 8 0 1 1-2.3-5.7', 'M20 4v5h-5'),
  reset: s('M4 12a8 8 0 1 0 2.3-5.7', 'M4 4v5h5'),
  restartApp: s('M12 3v8', 'M6.3 6.3a8 8 0 1 0 11.4 0'),
  restart: s('M17.7 6.3A8 8 0 1 0 20 12', 'M20 4v5h-5', 'M10 9l5 3-5 3z'),
  rulesets: s('M4 5h16v4H4z', 'M4 11h16v4H4z', 'M4 17h16v3H4z'),
  scheduledTasks: s('M12 3a9 9 0 1 0 0.01 0z', 'M12 7v5l3 3'),
  selected: f('M12 2a10 10 0 1 0 0.01 0zM12 7a5 5 0 1 0 0.01 0z'),
  settings2: s('M4 7h10', 'M18 7h2', 'M16 5v4', 'M4 17h2', 'M10 17h10', 'M8 15v4'),
  settings: s('M12 8.5a3.5 3.5 0 1 0 0.01 0z', 'M12 2v3', 'M12 19v3', 'M2 12h3', 'M19 12h3', 'M4.9 4.9l2.1 2.1', 'M17 17l2.1 2.1', 'M4.9 19.1L7 17', 'M17 7l2.1-2.1'),
  share: s('M6 9.5a2.5 2.5 0 1 0 0.01 0z', 'M18 3.5a2.5 2.5 0 1 0 0.01 0z', 'M18 15.5a2.5 2.5 0 1 0 0.01 0z', 'M8.2 10.8l7.6-4.4', 'M8.2 13.2l7.6 4.4'),
  speedTest: s('M4 17a8 8 0 1 1 16 0', 'M12 17l4-6'),
  stop: f('M6 6h12v12H6z'),
  subscriptions: s('M5 4h14v16l-7-4-7 4z'),
  support: s('M4 14v-2a8 8 0 0 1 16 0v2', 'M4 14h3v6H4z', 'M17 14h3v6h-3z'),
  telegram: f('M21.5 3.5L2.5 11l5.5 2 2 6 3-4 5 4z'),
  updatekey: s('M8 12a4 4 0 1 0 0.01 0z', 'M11.5 10L20 4', 'M17 6l2 2', 'M15 7.5l2 2'),
}

export const ICON_NAMES = Object.keys(ICONS)
