// Form controls of the table's rows: each one labelled, each refusal shown at its field.
import { el } from '../../js/ui.js';

/** Shows or clears the refusal of a field. The typed text stays in the field, so the
 *  user sees what was refused and can correct it. */
export function fieldError(row, key, text, message) {
  if (message) row.fieldErrors[key] = { text, message };
  else delete row.fieldErrors[key];
}

/** A text field that hands what was typed to `accept` on change; `accept` throws an Error
 *  whose message is then shown under the field. Without `accept` the field is checked
 *  elsewhere (the write field, when the value is sent). */
export function textField(row, key, { value, label, cls, placeholder, title, inputmode, accept, after, onkeydown }) {
  const pending = row.fieldErrors[key];
  const errId = `err-${row.id}-${key}`;
  const input = el('input', {
    value: pending ? pending.text : value, class: cls, 'aria-label': label, placeholder, title, inputmode,
    'aria-invalid': pending ? 'true' : 'false', 'aria-describedby': pending ? errId : null, autocomplete: 'off',
    onchange: accept && ((e) => {
      try {
        accept(e.target.value);
        fieldError(row, key);
      } catch (err) {
        fieldError(row, key, e.target.value, err.message);
      }
      after();
    }),
    onkeydown,
  });
  const note = pending ? el('span', { id: errId, class: 'field-err', role: 'alert' }, pending.message) : null;
  return [input, note];
}

/** A select whose choice goes to `accept`. */
export function selectField(value, options, { label, disabled = false, accept }) {
  const s = el('select', { 'aria-label': label, disabled, onchange: (e) => accept(e.target.value) },
    options.map((o) => (o.group
      ? el('optgroup', { label: o.group }, o.options.map(([v, text]) => el('option', { value: v }, text)))
      : el('option', { value: o[0] }, o[1]))));
  s.value = String(value);
  return s;
}
