import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The server embeds the built folder (each file also gzip- and
// brotli-compressed) and renders its index.html as a template: the page names
// one entry script and one style sheet under /front/assets/assets/. Every
// file in that folder carries its content hash in its name, so the server
// lets browsers keep them for good. The screens past the first are chunks of
// their own, fetched when a route or a viewer first needs them.
export default defineConfig(({ command }) => ({
  // The development server serves the application from its root.
  base: command === 'build' ? '/front/assets/' : '/',
  plugins: [vue()],
  build: {
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    // A lazy chunk's own imports are fetched with it, not one after another.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  // Unit tests of the pure functions (npm test).
  test: {
    include: ['tests/**/*.test.js'],
    setupFiles: ['tests/setup.js'],
  },
  server: {
    // Development against a running server: `KARUV_DEV_API=http://127.0.0.1:3030 npm run dev`.
    proxy: process.env.KARUV_DEV_API
      ? Object.fromEntries(['/api', '/d', '/p', '/sdown', '/sview'].map((p) => [p, process.env.KARUV_DEV_API]))
      : undefined,
  },
}));
