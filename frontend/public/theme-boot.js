// Applies the stored theme and mode before the first paint. Mirrors applyStoredTheme in
// src/lib/themes.ts (kept dependency-free so it can run as a plain blocking script).
(function () {
  var themes = ["graphite", "coffee", "amber", "zen"];
  var root = document.documentElement;
  var theme = "graphite";
  var mode = null;
  try {
    var stored = window.localStorage.getItem("korvane.theme");
    if (themes.indexOf(stored) >= 0) theme = stored;
    mode = window.localStorage.getItem("korvane.mode");
  } catch (e) {
    // Storage can be unavailable (privacy settings); the defaults stand.
  }
  var dark =
    mode === "dark" ||
    (mode !== "light" && !!window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  root.setAttribute("data-theme", theme);
  root.classList.toggle("dark", dark);
})();
