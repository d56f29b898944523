/* Quenmoor dashboard helper: comes with the application and is never loaded
   from the network. Publishes the page's data and formatters as the frozen
   global Quenmoor, and sets the chart defaults when the chart library ran
   first. */
(function () {
  'use strict';
  var LOCALE = 'en-AU';
  var dataRead = false;
  var dataValue = null;

  function dataElement() {
    return document.querySelector('script[data-quenmoor-data]');
  }

  // A script of the template may run before the data element is parsed:
  // that read answers null and is not kept, so a later read finds the data.
  function readData() {
    if (dataRead) return dataValue;
    var element = dataElement();
    if (!element) return null;
    var text = element.textContent || '';
    try {
      dataValue = JSON.parse(text === '' ? 'null' : text);
    } catch (e) {
      dataValue = null;
    }
    dataRead = true;
    return dataValue;
  }

  function readDataAsOf() {
    var element = dataElement();
    if (!element) return null;
    var asOf = element.getAttribute('data-as-of');
    return asOf === null ? null : asOf;
  }

  function formatNumber(value, options) {
    return new Intl.NumberFormat(LOCALE, options).format(value);
  }

  function formatCurrency(value, currency, options) {
    var settings = {
      style: 'currency',
      currency: currency || 'AUD',
      minimumFractionDigits: 0,
      maximumFractionDigits: 0
    };
    if (options) {
      for (var key in options) {
        if (Object.prototype.hasOwnProperty.call(options, key)) settings[key] = options[key];
      }
    }
    return new Intl.NumberFormat(LOCALE, settings).format(value);
  }

  function formatDate(value, options) {
    var date;
    if (value instanceof Date) {
      date = value;
    } else if (typeof value === 'string' && /^\d{4}-\d{2}(-\d{2})?$/.test(value)) {
      // A calendar date is the user's own day: the platform would read it
      // as midnight UTC, which is the day before west of Greenwich.
      var parts = (value.length === 7 ? value + '-01' : value).split('-');
      date = new Date(2000, 0, 1);
      date.setFullYear(Number(parts[0]), Number(parts[1]) - 1, Number(parts[2]));
      if (date.getMonth() !== Number(parts[1]) - 1) date = new Date(NaN);
    } else {
      date = new Date(value);
    }
    if (isNaN(date.getTime())) return String(value);
    return new Intl.DateTimeFormat(LOCALE, options || {
      day: 'numeric',
      month: 'short',
      year: 'numeric'
    }).format(date);
  }

  var palette = Object.freeze([
    '#2a78d6', '#eb6834', '#1baf7a', '#eda100', '#e87ba4', '#008300', '#6250d6', '#e34948'
  ]);

  var api = {};
  Object.defineProperty(api, 'data', { get: readData, enumerable: true });
  Object.defineProperty(api, 'dataAsOf', { get: readDataAsOf, enumerable: true });
  api.formatNumber = formatNumber;
  api.formatCurrency = formatCurrency;
  api.formatDate = formatDate;
  api.palette = palette;
  window.Quenmoor = Object.freeze(api);

  if (typeof window.Chart !== 'undefined' && window.Chart && window.Chart.defaults) {
    try {
      var defaults = window.Chart.defaults;
      defaults.responsive = true;
      defaults.maintainAspectRatio = false;
      defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
      defaults.font.size = 13;
      defaults.color = '#52514e';
      defaults.borderColor = '#e6e4df';
      defaults.elements.line.borderWidth = 2;
      defaults.elements.point.radius = 3;
      defaults.elements.bar.borderRadius = 4;
      defaults.plugins.legend.labels.boxWidth = 12;
      defaults.plugins.tooltip.mode = 'index';
      defaults.plugins.tooltip.intersect = false;
    } catch (e) {
      // A chart library without one of these keys still draws, unstyled.
    }
  }
})();
