/* Quenmoor layout check: measures this copy of a dashboard page once and
   posts one report, marked with its nonce, to the window that shows it. It
   keeps its own references to everything it measures with, so a dashboard
   script that patches them later changes nothing, and removes its own
   element at once, so no dashboard script can read the nonce. */
(function () {
  'use strict';
  var NONCE = '__QUENMOOR_NONCE__';
  var MAX_FINDINGS = 10;
  var EDGE_TOLERANCE = 1;
  var WARNING_MAX_WIDTH = 400;
  var MIN_TEXT_PX = 14;
  var MIN_TAP_PX = 44;
  var WAIT_MS = 400;
  var INTERACTIVE = "a[href], button, input:not([type=hidden]), select, textarea, summary, " +
    "[role=button], [role=tab], [onclick], [tabindex]:not([tabindex='-1'])";

  var own = document.currentScript;
  if (own && own.parentNode) own.parentNode.removeChild(own);

  function getterOf(object, name) {
    for (var at = object; at; at = Object.getPrototypeOf(at)) {
      var found = Object.getOwnPropertyDescriptor(at, name);
      if (found) return found.get;
    }
    return undefined;
  }

  var apply = Reflect.apply;
  var round = Math.round;
  var max = Math.max;
  var toNumber = parseFloat;
  var isNotANumber = isNaN;
  var win = window;
  var doc = document;
  var parentWindow = win.parent;
  var post = parentWindow.postMessage;
  var setTimer = win.setTimeout;
  var getStyle = win.getComputedStyle;
  var innerWidthOf = getterOf(win, 'innerWidth');
  var innerHeightOf = getterOf(win, 'innerHeight');
  var queryAll = Document.prototype.querySelectorAll;
  var bodyOf = getterOf(Document.prototype, 'body');
  var rootOf = getterOf(Document.prototype, 'documentElement');
  var rectOf = Element.prototype.getBoundingClientRect;
  var matches = Element.prototype.matches;
  var attributeOf = Element.prototype.getAttribute;
  var scrollWidthOf = getterOf(Element.prototype, 'scrollWidth');
  var clientWidthOf = getterOf(Element.prototype, 'clientWidth');
  var localNameOf = getterOf(Element.prototype, 'localName');
  var idOf = getterOf(Element.prototype, 'id');
  var childrenOf = getterOf(Element.prototype, 'children');
  var parentElementOf = getterOf(Node.prototype, 'parentElement');
  var childNodesOf = getterOf(Node.prototype, 'childNodes');
  var nodeTypeOf = getterOf(Node.prototype, 'nodeType');
  var dataOf = getterOf(CharacterData.prototype, 'data');
  var contains = Node.prototype.contains;
  var propertyOf = CSSStyleDeclaration.prototype.getPropertyValue;
  var codeAt = String.prototype.charCodeAt;
  var nodeCount = getterOf(NodeList.prototype, 'length');
  var collectionCount = getterOf(HTMLCollection.prototype, 'length');
  var define = Object.defineProperty;
  var slice = Array.prototype.slice;
  var rightOf = getterOf(DOMRectReadOnly.prototype, 'right');
  var widthOf = getterOf(DOMRectReadOnly.prototype, 'width');
  var heightOf = getterOf(DOMRectReadOnly.prototype, 'height');

  function call(method, target) {
    return apply(method, target, apply(slice, arguments, [2]));
  }
  // Defined, not pushed: a setter a page puts on Array.prototype never sees
  // a finding.
  function add(list, item) {
    define(list, list.length, { value: item, writable: true, enumerable: true, configurable: true });
  }
  function styleValue(style, name) { return call(propertyOf, style, name); }

  function viewportWidth() { return call(innerWidthOf, win); }
  function viewportHeight() { return call(innerHeightOf, win); }

  // Text is scanned by code unit with kept methods: regular expressions and
  // string and array methods are the page's to patch.
  function isAsciiSpace(unit) {
    return unit === 32 || unit === 9 || unit === 10 || unit === 12 || unit === 13;
  }
  function isSpace(unit) {
    return isAsciiSpace(unit) || unit === 11 || unit === 0xa0 || unit === 0x1680 ||
      (unit >= 0x2000 && unit <= 0x200a) || unit === 0x2028 || unit === 0x2029 ||
      unit === 0x202f || unit === 0x205f || unit === 0x3000 || unit === 0xfeff;
  }

  // The first two class names, each after a full stop.
  function classSteps(classes) {
    var out = '';
    var taken = 0;
    var at = 0;
    while (at < classes.length && taken < 2) {
      while (at < classes.length && isAsciiSpace(call(codeAt, classes, at))) at++;
      var start = at;
      while (at < classes.length && !isAsciiSpace(call(codeAt, classes, at))) at++;
      if (at > start) {
        var name = '';
        for (var i = start; i < at; i++) name += classes[i];
        out += '.' + name;
        taken++;
      }
    }
    return out;
  }

  function describe(element) {
    var path = '';
    var steps = 0;
    var current = element;
    while (current) {
      var tag = call(localNameOf, current);
      var id = call(idOf, current);
      var step;
      if (id) {
        step = tag + '#' + id;
      } else {
        step = tag;
        var classes = call(attributeOf, current, 'class');
        if (typeof classes === 'string') step += classSteps(classes);
      }
      var parent = call(parentElementOf, current);
      if (!id && parent) {
        var siblings = call(childrenOf, parent);
        var count = call(collectionCount, siblings);
        var same = 0;
        var position = 0;
        for (var k = 0; k < count; k++) {
          if (call(localNameOf, siblings[k]) === tag) {
            same++;
            if (siblings[k] === current) position = same;
          }
        }
        if (same > 1) step += ':nth-of-type(' + position + ')';
      }
      path = path === '' ? step : step + ' > ' + path;
      steps++;
      if (id || tag === 'body' || steps >= 4) break;
      current = parent;
    }
    return path;
  }

  function isVisible(style, rect) {
    var visibility = styleValue(style, 'visibility');
    return styleValue(style, 'display') !== 'none' && visibility !== 'hidden' &&
      visibility !== 'collapse' && toNumber(styleValue(style, 'opacity')) !== 0 &&
      rect.width > 0 && rect.height > 0;
  }

  // A box that scrolls or clips sideways holds what is wider than it.
  function hasClippingAncestor(element, body, root) {
    for (var at = call(parentElementOf, element); at && at !== body && at !== root;
      at = call(parentElementOf, at)) {
      var overflow = styleValue(call(getStyle, win, at), 'overflow-x');
      if (overflow === 'auto' || overflow === 'scroll' || overflow === 'hidden' ||
        overflow === 'clip') {
        return true;
      }
    }
    return false;
  }

  function hasOwnText(element) {
    var nodes = call(childNodesOf, element);
    var count = call(nodeCount, nodes);
    for (var i = 0; i < count; i++) {
      if (call(nodeTypeOf, nodes[i]) !== 3) continue;
      var text = call(dataOf, nodes[i]);
      for (var k = 0; k < text.length; k++) {
        if (!isSpace(call(codeAt, text, k))) return true;
      }
    }
    return false;
  }

  function measure() {
    var width = viewportWidth();
    var height = viewportHeight();
    var root = call(rootOf, doc);
    var body = call(bodyOf, doc);
    var limit = call(clientWidthOf, root) || width;
    var blocking = [];
    var warnings = [];
    var smallTexts = 0;
    var smallTargets = 0;

    var pageWidth = max(call(scrollWidthOf, root), body ? call(scrollWidthOf, body) : 0);
    if (pageWidth - limit > EDGE_TOLERANCE) {
      add(blocking, {
        selector: 'html',
        detail: 'the page is ' + pageWidth + ' px wide, ' + (pageWidth - limit) +
          ' px wider than the ' + width + ' px screen, so it scrolls sideways'
      });
    }

    var reported = [];
    var elements = call(queryAll, doc, 'body *');
    var count = call(nodeCount, elements);
    for (var i = 0; i < count; i++) {
      var element = elements[i];
      var tag = call(localNameOf, element);
      if (tag === 'script' || tag === 'style' || tag === 'template') continue;
      var style = call(getStyle, win, element);
      var box = call(rectOf, element);
      var rect = { right: call(rightOf, box), width: call(widthOf, box), height: call(heightOf, box) };
      if (!isVisible(style, rect)) continue;

      var inside = false;
      for (var r = 0; r < reported.length && !inside; r++) {
        inside = call(contains, reported[r], element);
      }
      if (!inside && rect.right - limit > EDGE_TOLERANCE &&
        !hasClippingAncestor(element, body, root)) {
        add(reported, element);
        if (blocking.length < MAX_FINDINGS) {
          var detail = 'its right edge is at ' + round(rect.right) + ' px, ' +
            round(rect.right - limit) + ' px past the ' + width + ' px screen';
          if (rect.width > limit) detail += '; it is ' + round(rect.width) + ' px wide';
          add(blocking, { selector: describe(element), detail: detail });
        }
      }

      if (width > WARNING_MAX_WIDTH) continue;
      if (smallTexts < MAX_FINDINGS && hasOwnText(element)) {
        var size = toNumber(styleValue(style, 'font-size'));
        if (!isNotANumber(size) && size < MIN_TEXT_PX) {
          smallTexts++;
          add(warnings, {
            selector: describe(element),
            detail: 'text is ' + round(size * 10) / 10 +
              ' px; use at least 14 px (16 px for body text)'
          });
        }
      }
      if (smallTargets < MAX_FINDINGS && call(matches, element, INTERACTIVE) &&
        (rect.width < MIN_TAP_PX || rect.height < MIN_TAP_PX)) {
        smallTargets++;
        add(warnings, {
          selector: describe(element),
          detail: 'tap target is ' + round(rect.width) + ' \u00d7 ' + round(rect.height) +
            ' px; make it at least 44 \u00d7 44 px'
        });
      }
    }
    return { width: width, height: height, blocking: blocking, warnings: warnings };
  }

  function report() {
    var result;
    var failure = null;
    try {
      result = measure();
    } catch (error) {
      var width = 0;
      var height = 0;
      try {
        width = viewportWidth();
        height = viewportHeight();
      } catch (ignored) {
        // The sizes stay 0; the error says what failed.
      }
      failure = error && error.message ? String(error.message) : String(error);
      result = { width: width, height: height, blocking: [], warnings: [] };
    }
    // A literal, never an assignment: a setter a page puts on
    // Object.prototype must not see the nonce.
    var message = {
      width: result.width,
      height: result.height,
      blocking: result.blocking,
      warnings: result.warnings,
      quenmoorLayoutCheck: NONCE
    };
    if (failure !== null) define(message, 'error', { value: failure, enumerable: true });
    apply(post, parentWindow, [message, '*']);
  }

  function start() { apply(setTimer, win, [report, WAIT_MS]); }
  if (doc.readyState === 'complete') {
    start();
  } else {
    win.addEventListener('load', start, { once: true });
  }
})();
