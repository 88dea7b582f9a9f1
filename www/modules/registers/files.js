// The page's files: the rows kept in the browser, exports through Orvo, maps loaded back.
import { describeError, saveFile, download, loadFile } from '../../js/ajax.js';
import { say, busy } from '../../js/ui.js';
import { newRow, mapOf } from './model.js';
import { rowsFromText } from './mapfile.js';
import { state, MSG } from './state.js';

const STORE_KEY = 'orvo.registers.rows';

export function persist() {
  try { localStorage.setItem(STORE_KEY, JSON.stringify(state.rows.map(mapOf))); } catch { /* private mode */ }
}

export function restore() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE_KEY) ?? 'null');
    if (Array.isArray(saved) && saved.length) return saved.map((r) => newRow(r));
  } catch { /* ignore a damaged entry */ }
  return [newRow({ name: 'Run 1', addr: 0, count: 4 })];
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

/** Reads a map or CSV export the user picked; returns its rows, or null after saying why not. */
export async function loadMap(file) {
  try {
    const loaded = rowsFromText(await loadFile(file));
    if (loaded.length === 0) throw new Error('The file holds no register rows.');
    say(MSG, 'ok', `Loaded ${loaded.length} run${loaded.length === 1 ? '' : 's'} from ${file.name}.`);
    return loaded;
  } catch (e) {
    say(MSG, 'error', `Could not load ${file.name}: ${e.kind ? describeError(e) : e.message}`);
    return null;
  }
}
