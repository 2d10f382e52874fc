// The rules the front-end follows: ESLint's and Vue's recommended sets,
// for code that runs in the browser (the two config files run in Node).
// The layout rules turned off are those the code's own style differs from.
import js from '@eslint/js';
import vue from 'eslint-plugin-vue';
import globals from 'globals';

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: globals.browser,
    },
    rules: {
      // Short elements keep their attributes on one line, long ones one a line.
      'vue/max-attributes-per-line': 'off',
      // A short text stays on its element's line: <Tag>已分享</Tag>.
      'vue/singleline-html-element-content-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
      // `<a v-press` names the element's kind on its first line, the rest follow under it.
      'vue/first-attribute-linebreak': 'off',
      'vue/html-indent': 'off',
      'vue/attributes-order': 'off',
      // Void elements are written closed, as in the rest of the templates: <img ... />.
      'vue/html-self-closing': 'off',
      // Ant Design Vue's models are named as its API spells them (v-model:activeKey).
      'vue/attribute-hyphenation': 'off',
    },
  },
  {
    files: ['vite.config.js', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
];
