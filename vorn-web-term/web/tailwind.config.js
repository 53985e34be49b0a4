// The style sheet holds exactly the classes that the page's markup and
// script use.
const path = require('path');

module.exports = {
  content: [path.join(__dirname, 'index.html'), path.join(__dirname, 'script.js')],
  theme: { extend: {} },
  plugins: [],
};
