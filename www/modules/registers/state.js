// What the page's modules share: the rows on screen and the polling flag.
export const state = {
  rows: [],
  polling: false,
};

/** The page's message line. */
export const MSG = '#reg-msg';
