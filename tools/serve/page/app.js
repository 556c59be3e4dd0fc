'use strict';
// The camera page: the live view, and a control for every control the
// camera has, as /api/controls describes them. A token given in the page's
// address (?token=...) goes with every write.
const token = new URLSearchParams(location.search).get('token');
const message = document.getElementById('message');
const form = document.getElementById('control-list');

async function api(path, options = {}) {
  options.headers = Object.assign({'Content-Type': 'application/json'}, options.headers || {});
  if (token) options.headers['Authorization'] = 'Bearer ' + token;
  const response = await fetch(path, options);
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function say(text, failed) {
  message.textContent = text;
  message.className = failed ? 'failed' : '';
}

// Writes go one after the other, so the camera ends with the last one asked
// for. Only the answer to a control's latest write is shown: an older one
// would move the widget back under the user's hand.
let writes = Promise.resolve();
const latestWrite = {};
function write(name, body, update) {
  const mine = latestWrite[name] = (latestWrite[name] || 0) + 1;
  writes = writes.then(async () => {
    try {
      const answer = await api('api/controls/' + encodeURIComponent(name), {method: 'PUT', body: JSON.stringify(body)});
      if (mine === latestWrite[name]) update(answer);
      say('');
    } catch (e) {
      say(`${name}: ${e.message}`, true);
    }
  });
  return writes;
}

function slider(id, field, onChange) {
  const box = document.createElement('span');
  const input = document.createElement('input');
  input.type = 'range';
  input.id = id;
  input.min = field.min ?? 0;
  input.max = field.max ?? 0;
  input.step = field.step ?? 1;
  input.value = field.value ?? field.default ?? 0;
  const shown = document.createElement('output');
  shown.htmlFor = id;
  shown.textContent = input.value;
  input.addEventListener('input', () => { shown.textContent = input.value; });
  input.addEventListener('change', () => onChange(Number(input.value)));
  box.append(input, shown);
  box.set = v => { input.value = v; shown.textContent = v; };
  return box;
}

function row(control) {
  const id = 'control-' + control.name;
  const div = document.createElement('div');
  div.className = 'control';
  const label = document.createElement('label');
  label.htmlFor = id;
  label.textContent = control.name.replace(/_/g, ' ') + (control.unit ? ` (${control.unit})` : '');
  div.append(label);
  let widget;
  if (control.type === 'menu') {
    widget = document.createElement('select');
    widget.id = id;
    for (const entry of control.menu) widget.add(new Option(entry.name, entry.name, false, entry.value === control.value));
    widget.addEventListener('change', () => write(control.name, {value: widget.value}, c => { widget.value = c.value_name; }));
  } else if (control.type === 'boolean') {
    widget = document.createElement('input');
    widget.type = 'checkbox';
    widget.id = id;
    widget.checked = !!control.value;
    widget.addEventListener('change', () => write(control.name, {value: widget.checked}, c => { widget.checked = !!c.value; }));
  } else if (control.type === 'integer') {
    widget = slider(id, control, v => write(control.name, {value: v}, c => widget.set(c.value)));
  } else {
    widget = document.createElement('span');
    const parts = control.fields.map((f, i) => slider(`${id}-${f.name}`, f, () => {
      write(control.name, {values: parts.map(p => Number(p.firstChild.value))},
            c => c.fields.forEach((g, k) => parts[k].set(g.value)));
    }));
    widget.append(...parts);
  }
  if (control.readonly) (widget.querySelectorAll ? [widget, ...widget.querySelectorAll('input')] : [widget]).forEach(w => { w.disabled = true; });
  if (control.disabled) div.classList.add('inactive');
  div.append(widget);
  return div;
}

async function load() {
  try {
    const {controls} = await api('api/controls');
    form.replaceChildren(...controls.map(row));
  } catch (e) {
    say('controls: ' + e.message, true);
  }
}

async function stats() {
  try {
    const s = await api('api/stats');
    document.getElementById('stats').textContent = s.connected
        ? `${s.format} ${s.width}x${s.height}, ${s.fps.toFixed(1)} fps, ${s.clients} viewer${s.clients === 1 ? '' : 's'}`
        : 'no signal';
  } catch (e) {
    document.getElementById('stats').textContent = '';
  }
}

const index = location.pathname.match(/\/cam\/(\d+)\//);
document.getElementById('title').textContent = 'Camera ' + (index ? index[1] : '0');
form.addEventListener('submit', e => e.preventDefault());
load();
stats();
setInterval(stats, 2000);
