// Mends three faults of WebKitGTK with pages served from the program's own scheme, before the
// page's scripts run:
// 1. A request body that is a Blob, or a FormData holding a Blob or File, sent to the scheme
//    crashes the program when the body is read (and XMLHttpRequest sends none at all). Such
//    bodies are turned into bytes before the request leaves the page.
// 2. <audio> and <video> refuse to load from the scheme. Their sources on the program's own
//    origin are fetched and played from a data: URL instead, or from a blob: URL when larger than
//    1 MiB (a data: URL keeps the whole file in the web process's memory). While such a source
//    loads, the element loops: WebKit buffers a medium that does not loop on disk as it loads,
//    although these are in memory already, and then reports canplaythrough only at its buffering
//    poll 200 ms later (for a blob: URL never). The page's own loop comes back at canplaythrough,
//    when playing starts or on an error; the page sees its own value throughout.
// 3. A drop event carries no files; the program passes them in (see "Dropped files" below).
(function () {
  "use strict";
  var scheme = "kelvane:";

  function onScheme(url) {
    try {
      return new URL(String(url), document.baseURI).protocol === scheme;
    } catch (e) {
      return false;
    }
  }

  function holdsBlob(form) {
    var found = false;
    form.forEach(function (value) {
      if (value instanceof Blob) found = true;
    });
    return found;
  }

  function needsBytes(body) {
    return body instanceof Blob || (body instanceof FormData && holdsBlob(body));
  }

  function lineBreaks(text) {
    return String(text).replace(/\r\n|\r|\n/g, "\r\n");
  }
  function quoted(name) {
    return lineBreaks(name).replace(/\r/g, "%0D").replace(/\n/g, "%0A").replace(/"/g, "%22");
  }

  // The multipart/form-data encoding of `form`, as the browser would send it. WebKit cannot read
  // a FormData holding a Blob itself here, not even through new Response(form).
  function encodeForm(form) {
    var alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    var boundary = "----WebKitFormBoundary";
    for (var i = 0; i < 16; i++) boundary += alphabet[Math.floor(Math.random() * alphabet.length)];
    var encoder = new TextEncoder();
    var parts = [];
    form.forEach(function (value, name) {
      var head = "--" + boundary + '\r\nContent-Disposition: form-data; name="' + quoted(name) + '"';
      if (value instanceof Blob) {
        var fileName = value instanceof File ? value.name : "blob";
        head += '; filename="' + quoted(fileName) + '"\r\nContent-Type: ' + (value.type || "application/octet-stream");
        parts.push(encoder.encode(head + "\r\n\r\n"), value, encoder.encode("\r\n"));
      } else {
        parts.push(encoder.encode(head + "\r\n\r\n" + lineBreaks(value) + "\r\n"));
      }
    });
    parts.push(encoder.encode("--" + boundary + "--\r\n"));
    return Promise.all(
      parts.map(function (part) {
        return part instanceof Blob ? part.arrayBuffer() : part;
      })
    ).then(function (chunks) {
      var size = chunks.reduce(function (sum, chunk) {
        return sum + chunk.byteLength;
      }, 0);
      var bytes = new Uint8Array(size);
      var at = 0;
      chunks.forEach(function (chunk) {
        bytes.set(new Uint8Array(chunk), at);
        at += chunk.byteLength;
      });
      return { bytes: bytes.buffer, type: "multipart/form-data; boundary=" + boundary };
    });
  }

  // The body as bytes and the content type the browser would have sent with it.
  function toBytes(body) {
    if (body instanceof Blob) {
      return body.arrayBuffer().then(function (bytes) {
        return { bytes: bytes, type: body.type };
      });
    }
    return encodeForm(body);
  }

  // fetch
  var originalFetch = window.fetch;
  window.fetch = function fetch(input, init) {
    var self = this;
    var args = arguments;
    var isRequest = input instanceof Request;
    if (!onScheme(isRequest ? input.url : input)) return originalFetch.apply(self, args);
    if (init && init.body !== undefined && init.body !== null) {
      if (!needsBytes(init.body)) return originalFetch.apply(self, args);
      return toBytes(init.body).then(function (converted) {
        var headers = new Headers(init.headers !== undefined ? init.headers : isRequest ? input.headers : undefined);
        if (converted.type && !headers.has("content-type")) headers.set("content-type", converted.type);
        return originalFetch.call(self, input, Object.assign({}, init, { body: converted.bytes, headers: headers }));
      });
    }
    if (isRequest && input.method !== "GET" && input.method !== "HEAD" && input.body !== null) {
      // A Request made with a body: send its bytes; it already carries its content type.
      return input.arrayBuffer().then(function (bytes) {
        return originalFetch.call(self, new Request(input, Object.assign({}, init, { body: bytes })));
      });
    }
    return originalFetch.apply(self, args);
  };

  // XMLHttpRequest
  var xhrState = new WeakMap();
  var proto = XMLHttpRequest.prototype;
  var originalOpen = proto.open;
  var originalSetRequestHeader = proto.setRequestHeader;
  var originalSend = proto.send;
  var originalAbort = proto.abort;
  proto.open = function (method, url) {
    xhrState.set(this, { url: url, async: arguments.length < 3 || !!arguments[2], typed: false });
    return originalOpen.apply(this, arguments);
  };
  proto.setRequestHeader = function (name) {
    var state = xhrState.get(this);
    if (state && String(name).toLowerCase() === "content-type") state.typed = true;
    return originalSetRequestHeader.apply(this, arguments);
  };
  proto.abort = function () {
    xhrState.delete(this);
    return originalAbort.apply(this, arguments);
  };
  proto.send = function (body) {
    var state = xhrState.get(this);
    if (!state || !state.async || !needsBytes(body) || !onScheme(state.url)) {
      return originalSend.apply(this, arguments);
    }
    var xhr = this;
    toBytes(body).then(function (converted) {
      // Opened again or aborted meanwhile: this send no longer applies.
      if (xhrState.get(xhr) !== state || xhr.readyState !== XMLHttpRequest.OPENED) return;
      if (converted.type && !state.typed) originalSetRequestHeader.call(xhr, "Content-Type", converted.type);
      originalSend.call(xhr, converted.bytes);
    });
  };

  // Media
  var logical = new WeakMap(); // element -> { given: the page's src text, absolute: resolved }
  var generation = new WeakMap();
  var pending = new WeakMap(); // element -> settles once its playable URL is in place (or failed)
  var objectUrls = new WeakMap(); // element -> the blob: URL it plays now
  var dataUrlLimit = 1024 * 1024;
  var mediaSrc = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src");
  var sourceSrc = Object.getOwnPropertyDescriptor(HTMLSourceElement.prototype, "src");
  var originalSetAttribute = Element.prototype.setAttribute;
  var originalRemoveAttribute = Element.prototype.removeAttribute;
  var originalLoad = HTMLMediaElement.prototype.load;

  function isMediaOrSource(element) {
    return element instanceof HTMLMediaElement || element instanceof HTMLSourceElement;
  }

  function release(element) {
    var old = objectUrls.get(element);
    if (old) {
      URL.revokeObjectURL(old);
      objectUrls.delete(element);
    }
  }

  function playableUrl(blob) {
    if (blob.size > dataUrlLimit) return Promise.resolve(URL.createObjectURL(blob));
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        resolve(reader.result);
      };
      reader.onerror = function () {
        reject(reader.error);
      };
      reader.readAsDataURL(blob);
    });
  }

  function reloadParent(source) {
    var media = source.parentElement;
    if (media instanceof HTMLMediaElement && media.readyState === HTMLMediaElement.HAVE_NOTHING) {
      originalLoad.call(media);
    }
  }

  // Plays `url` in `element` from a data: or blob: URL; the real attribute stays unset until then.
  function adopt(element, url) {
    var absolute = new URL(String(url), document.baseURI).href;
    var turn = (generation.get(element) || 0) + 1;
    generation.set(element, turn);
    logical.set(element, { given: String(url), absolute: absolute });
    release(element);
    var adopted = originalFetch
      .call(window, absolute)
      .then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.blob();
      })
      .then(playableUrl)
      .then(
        function (playable) {
          if (generation.get(element) !== turn) {
            if (playable.indexOf("blob:") === 0) URL.revokeObjectURL(playable);
            return;
          }
          if (playable.indexOf("blob:") === 0) objectUrls.set(element, playable);
          holdLoop(element instanceof HTMLSourceElement ? element.parentElement : element);
          originalSetAttribute.call(element, "src", playable);
          if (element instanceof HTMLSourceElement) reloadParent(element);
        },
        function () {
          // Let the element fail on the address itself, so that the page sees its error event.
          if (generation.get(element) === turn) originalSetAttribute.call(element, "src", absolute);
        }
      );
    pending.set(element, adopted);
    adopted.then(function () {
      if (pending.get(element) === adopted) pending.delete(element);
    });
  }

  // media element -> the loop the page asked for while the element loops for its load
  var heldLoops = new WeakMap();
  var mediaLoop = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "loop");
  function holdLoop(media) {
    if (!(media instanceof HTMLMediaElement) || heldLoops.has(media) || mediaLoop.get.call(media)) return;
    heldLoops.set(media, false);
    function release() {
      media.removeEventListener("canplaythrough", release, true);
      media.removeEventListener("playing", release, true);
      media.removeEventListener("error", release, true);
      if (!heldLoops.has(media)) return;
      var wanted = heldLoops.get(media);
      heldLoops.delete(media);
      mediaLoop.set.call(media, wanted);
    }
    media.addEventListener("canplaythrough", release, true);
    media.addEventListener("playing", release, true);
    media.addEventListener("error", release, true);
    mediaLoop.set.call(media, true);
  }
  Object.defineProperty(HTMLMediaElement.prototype, "loop", {
    configurable: true,
    enumerable: mediaLoop.enumerable,
    get: function () {
      return heldLoops.has(this) ? heldLoops.get(this) : mediaLoop.get.call(this);
    },
    set: function (value) {
      if (heldLoops.has(this)) heldLoops.set(this, !!value);
      else mediaLoop.set.call(this, value);
    },
  });
  function isHeldLoop(element, name) {
    return element instanceof HTMLMediaElement && heldLoops.has(element) && String(name).toLowerCase() === "loop";
  }

  function forget(element) {
    pending.delete(element);
    generation.set(element, (generation.get(element) || 0) + 1);
    logical.delete(element);
    release(element);
  }

  function setSrc(element, value, set) {
    if (onScheme(value)) {
      adopt(element, value);
    } else {
      forget(element);
      set(value);
    }
  }

  function srcProperty(descriptor) {
    return {
      configurable: true,
      enumerable: descriptor.enumerable,
      get: function () {
        var address = logical.get(this);
        return address !== undefined ? address.absolute : descriptor.get.call(this);
      },
      set: function (value) {
        var element = this;
        setSrc(element, value, function (v) {
          descriptor.set.call(element, v);
        });
      },
    };
  }
  Object.defineProperty(HTMLMediaElement.prototype, "src", srcProperty(mediaSrc));
  Object.defineProperty(HTMLSourceElement.prototype, "src", srcProperty(sourceSrc));

  Element.prototype.setAttribute = function (name, value) {
    if (isHeldLoop(this, name)) {
      heldLoops.set(this, true);
      return;
    }
    if (isMediaOrSource(this) && String(name).toLowerCase() === "src") {
      var element = this;
      setSrc(element, value, function (v) {
        originalSetAttribute.call(element, "src", v);
      });
      return;
    }
    return originalSetAttribute.apply(this, arguments);
  };
  Element.prototype.removeAttribute = function (name) {
    if (isHeldLoop(this, name)) {
      heldLoops.set(this, false);
      return;
    }
    if (isMediaOrSource(this) && String(name).toLowerCase() === "src") forget(this);
    return originalRemoveAttribute.apply(this, arguments);
  };
  Element.prototype.getAttribute = (function (originalGetAttribute) {
    return function (name) {
      if (isMediaOrSource(this) && String(name).toLowerCase() === "src") {
        var address = logical.get(this);
        if (address !== undefined) return address.given;
      }
      if (isHeldLoop(this, name)) return heldLoops.get(this) ? "" : null;
      return originalGetAttribute.apply(this, arguments);
    };
  })(Element.prototype.getAttribute);
  Element.prototype.hasAttribute = (function (originalHasAttribute) {
    return function (name) {
      if (isHeldLoop(this, name)) return heldLoops.get(this);
      return originalHasAttribute.apply(this, arguments);
    };
  })(Element.prototype.hasAttribute);

  var currentSrc = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentSrc");
  Object.defineProperty(HTMLMediaElement.prototype, "currentSrc", {
    configurable: true,
    enumerable: currentSrc.enumerable,
    get: function () {
      var actual = currentSrc.get.call(this);
      if (actual.indexOf("data:") !== 0 && actual.indexOf("blob:") !== 0) return actual;
      var source = logical.get(this);
      if (!source) {
        var sources = this.querySelectorAll("source");
        for (var i = 0; i < sources.length && !source; i++) {
          if (sourceSrc.get.call(sources[i]) === actual) source = logical.get(sources[i]);
        }
      }
      return source ? source.absolute : actual;
    },
  });

  // play() before the data: URL is in place would be aborted by the load that follows it.
  var originalPlay = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    var media = this;
    var waits = [pending.get(media)];
    media.querySelectorAll("source").forEach(function (source) {
      waits.push(pending.get(source));
    });
    waits = waits.filter(Boolean);
    if (waits.length === 0) return originalPlay.apply(media, arguments);
    return Promise.all(waits).then(function () {
      return originalPlay.call(media);
    });
  };

  var OriginalAudio = window.Audio;
  var Audio = function Audio(src) {
    var audio = new OriginalAudio();
    if (src !== undefined) audio.src = src;
    return audio;
  };
  Audio.prototype = OriginalAudio.prototype;
  window.Audio = Audio;

  // Elements made by the parser (the page's markup, innerHTML) get their attribute directly.
  function takeOver(element) {
    if (!isMediaOrSource(element) || logical.has(element)) return;
    var value = element.getAttribute("src");
    if (value === null || !onScheme(value)) return;
    originalRemoveAttribute.call(element, "src");
    if (element instanceof HTMLMediaElement && element.networkState !== HTMLMediaElement.NETWORK_EMPTY) {
      originalLoad.call(element);
    }
    adopt(element, value);
  }
  function scan(node) {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    takeOver(node);
    if (node.querySelectorAll) node.querySelectorAll("audio[src],video[src],source[src]").forEach(takeOver);
  }
  new MutationObserver(function (records) {
    records.forEach(function (record) {
      if (record.type === "attributes") {
        takeOver(record.target);
      } else {
        record.addedNodes.forEach(scan);
      }
    });
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["src"] });

  // Dropped files
  // The program hands over the files of a drop just before the drop event fires; they are put
  // into that event's dataTransfer, where the page looks for them.
  var dropped = null;
  function toFile(entry) {
    var text = atob(entry.data);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return new File([bytes], entry.name, { type: entry.type });
  }
  Object.defineProperty(window, "__kelvaneDroppedFiles", {
    value: function (entries) {
      dropped = entries.length > 0 ? entries.map(toFile) : null;
    },
  });
  window.addEventListener(
    "drop",
    function (event) {
      // Only the drop the program announced takes the files, never one a script made up.
      if (!event.isTrusted) return;
      var files = dropped;
      dropped = null;
      var transfer = event.dataTransfer;
      if (!files || !transfer || transfer.files.length > 0) return;
      var filled = new DataTransfer();
      files.forEach(function (file) {
        filled.items.add(file);
      });
      var types = Array.prototype.slice.call(transfer.types);
      if (types.indexOf("Files") < 0) types.push("Files");
      Object.defineProperty(transfer, "files", { value: filled.files, configurable: true });
      Object.defineProperty(transfer, "items", { value: filled.items, configurable: true });
      Object.defineProperty(transfer, "types", { value: Object.freeze(types), configurable: true });
    },
    true
  );
})();
