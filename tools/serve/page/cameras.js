'use strict';
// The list of cameras at /, each with a snapshot and its links.
fetch('/api/cameras' + location.search).then(r => r.json()).then(({cameras}) => {
  const list = document.getElementById('cameras');
  for (const cam of cameras) {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = cam.page + location.search;
    const img = document.createElement('img');
    img.src = cam.snapshot;
    img.alt = 'snapshot of camera ' + cam.index;
    const label = document.createElement('span');
    label.textContent = `${cam.index}: ${cam.title}` + (cam.serial ? ` (${cam.serial})` : '') +
                        ` — ${cam.format} ${cam.width}x${cam.height}` + (cam.connected ? '' : ' — no signal');
    link.append(img, label);
    item.append(link);
    list.append(item);
  }
});
