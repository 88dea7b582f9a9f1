// What the page's modules share: the rows on screen, the address notation and the polling flag.
export const state = {
  rows: [],
  notation: 'table',
  polling: false,
  /** Called after any change to the rows' fields (saves them, redraws the table and trend). */
  changed: () => {},
};

/** The page's message line. */
export const MSG = '#reg-msg';
