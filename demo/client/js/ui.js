// The status screen: checklist rows, the summary chip, the progress bar and the facts line.

const rows = new Map();

function row(name) {
  if (!rows.has(name)) {
    let element = document.querySelector(`[data-check="${name}"]`);
    if (!element) {
      element = document.createElement('li');
      element.className = 'check';
      element.dataset.check = name;
      element.innerHTML = '<span class="mark"></span><span class="label"></span><span class="detail"></span>';
      element.querySelector('.label').textContent = name;
      document.getElementById('checks').append(element);
    }
    rows.set(name, element);
  }
  return rows.get(name);
}

export function checkNames() {
  return [...document.querySelectorAll('[data-check]')].map((element) => element.dataset.check);
}

export function mark(name, state, detail) {
  const element = row(name);
  element.className = `check ${state}`;
  const detailElement = element.querySelector('.detail');
  detailElement.textContent = detail;
  detailElement.title = detail;
}

export function progress(settled, total, passed) {
  document.getElementById('progress').style.width = `${Math.round((settled / total) * 100)}%`;
  const chip = document.getElementById('summary');
  const failed = settled - passed;
  if (settled < total) {
    chip.textContent = `Checking… ${settled} of ${total}`;
    chip.className = 'status-chip';
  } else {
    chip.textContent = failed === 0 ? `All ${total} checks passed` : `${passed} of ${total} passed · ${failed} failed`;
    chip.className = `status-chip ${failed === 0 ? 'done-pass' : 'done-fail'}`;
  }
}

export function fact(id, text) {
  const element = document.getElementById(id);
  if (element) {
    element.textContent = text;
    element.title = text;
  }
}

export function caption(text) {
  document.getElementById('caption').textContent = text;
}

export function showError(text) {
  const line = document.getElementById('errors');
  line.hidden = false;
  line.textContent = line.textContent ? `${line.textContent} · ${text}` : text;
}
