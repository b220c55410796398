(function () {
  var debug = __KELVANE_DEBUG__;
  var own = /^(kelvane:|https:\/\/kelvane\.localhost)/;

  function go(href) {
    var url;
    try {
      url = new URL(href, window.location.href);
    } catch (e) {
      return;
    }
    window.location.href = url.href;
  }

  window.open = function (url) {
    if (url !== undefined && url !== null && String(url) !== "") {
      go(String(url));
    }
    return null;
  };

  document.addEventListener(
    "click",
    function (event) {
      var target = event.target;
      var link = target && typeof target.closest === "function" ? target.closest("a[href]") : null;
      if (!link) {
        return;
      }
      if (link.getAttribute("target") === "_blank" || !own.test(link.href)) {
        event.preventDefault();
        go(link.href);
      }
    },
    true
  );

  if (!debug) {
    document.addEventListener(
      "contextmenu",
      function (event) {
        event.preventDefault();
      },
      true
    );
  }
})();
