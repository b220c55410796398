// The game scene: a level's background, tiles and sprites drawn on the canvas.

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(`cannot load ${url}`));
    image.src = url;
  });
}

export function imagePaths(level) {
  return [...new Set([level.background, ...level.tileset, ...level.sprites.map((sprite) => sprite.image)])];
}

// Loads every image of the level from `base`; resolves to {images, failed}.
export async function loadImages(level, base) {
  const paths = imagePaths(level);
  const settled = await Promise.allSettled(paths.map((path) => loadImage(base + path)));
  const images = new Map();
  const failed = [];
  settled.forEach((outcome, index) => {
    if (outcome.status === 'fulfilled') images.set(paths[index], outcome.value);
    else failed.push(paths[index]);
  });
  return { images, failed };
}

export function drawLoading(canvas, text) {
  const context = canvas.getContext('2d');
  context.fillStyle = '#101018';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = '#9a927f';
  context.font = '16px "Kelvane Sans", sans-serif';
  context.textAlign = 'center';
  context.fillText(text, canvas.width / 2, canvas.height / 2);
  context.textAlign = 'start';
}

export function drawScene(canvas, level, images, label) {
  const context = canvas.getContext('2d');
  context.imageSmoothingEnabled = false;
  const background = images.get(level.background);
  if (background) context.drawImage(background, 0, 0, canvas.width, canvas.height);
  else {
    context.fillStyle = '#223';
    context.fillRect(0, 0, canvas.width, canvas.height);
  }
  const size = level.tileSize;
  level.map.forEach((cells, y) => {
    cells.forEach((cell, x) => {
      const tile = cell >= 0 ? images.get(level.tileset[cell]) : null;
      if (tile) context.drawImage(tile, x * size, y * size, size, size);
    });
  });
  for (const sprite of level.sprites) {
    const image = images.get(sprite.image);
    if (image) context.drawImage(image, sprite.x, sprite.y);
  }

  context.fillStyle = 'rgba(8, 6, 14, 0.72)';
  context.fillRect(12, 12, 300, 54);
  context.strokeStyle = '#8a6a2a';
  context.strokeRect(12.5, 12.5, 299, 53);
  context.fillStyle = '#d8b460';
  context.font = '20px "Kelvane Sans", sans-serif';
  context.fillText(`Level ${level.number} · ${level.name}`, 24, 38);
  context.fillStyle = '#e8e2d0';
  context.font = '12px "Kelvane Sans", sans-serif';
  context.fillText(label, 24, 56);
}

// How many different colours a grid of samples finds: a drawn scene has many, a blank canvas one.
export function sampledColours(canvas) {
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  const colours = new Set();
  for (let y = 5; y < canvas.height; y += 23) {
    for (let x = 5; x < canvas.width; x += 29) {
      const i = (y * canvas.width + x) * 4;
      colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    }
  }
  return colours.size;
}
