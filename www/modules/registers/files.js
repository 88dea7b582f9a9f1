// The page's files: the map kept in the browser, exports through Orvo, maps loaded back.
import { describeError, saveFile, download, loadFile } from '../../js/ajax.js';
import { say, busy } from '../../js/ui.js';
import { newRow, mapText } from './model.js';
import { rowsFromText } from './mapfile.js';
import { state, MSG } from './state.js';

const STORE_KEY = 'orvo.registers.map';
const OLD_STORE_KEY = 'orvo.registers.rows';

export function persist() {
  try { localStorage.setItem(STORE_KEY, mapText(state.rows, state.notation)); } catch { /* private mode */ }
}

/** The rows and notation kept in the browser: the current map, else the rows an earlier
 *  version of the page kept, else one holding register. */
export function restore() {
  for (const key of [STORE_KEY, OLD_STORE_KEY]) {
    try {
      const text = localStorage.getItem(key);
      if (!text) continue;
      const { rows, notation } = rowsFromText(text);
      if (rows.length) return { rows, notation: notation === 'protocol' ? 'protocol' : 'table' };
    } catch { /* a damaged entry: try the next */ }
  }
  return { rows: [newRow({ name: '', table: 'holding', addr: 0, format: 'uint16' })], notation: 'table' };
}

export async function exportFile(button, filename, content, type) {
  await busy(button, async () => {
    try {
      download(await saveFile(filename, content, { type }), filename);
      say(MSG, 'ok', `${filename} saved.`);
    } catch (e) {
      say(MSG, 'error', `Saving ${filename} failed: ${describeError(e)}`);
    }
  });
}

/** Reads a map or CSV export the user picked; returns {rows, notation}, or null after saying why not. */
export async function loadMap(file) {
  try {
    const loaded = rowsFromText(await loadFile(file));
    if (loaded.rows.length === 0) throw new Error('The file holds no register rows.');
    const n = loaded.rows.length;
    say(MSG, 'ok', `Loaded ${n} row${n === 1 ? '' : 's'} from ${file.name}.`);
    return loaded;
  } catch (e) {
    say(MSG, 'error', `Could not load ${file.name}: ${e.kind ? describeError(e) : e.message}`);
    return null;
  }
}
