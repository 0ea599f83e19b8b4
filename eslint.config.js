// ESLint for the browser client's sources and the controller page: both are
// ES modules that run in a browser (the client's engine also under Node's
// tests, through no Node global of its own).
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    ...js.configs.recommended,
    files: ['client/**/*.js', 'src-controller/**/*.js'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: globals.browser,
    },
  },
];
