import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The server embeds the built folder and renders its index.html as a
// template, so the page must name exactly one script and one style sheet,
// both under /front/assets/assets/.
export default defineConfig(({ command }) => ({
  // The development server serves the application from its root.
  base: command === 'build' ? '/front/assets/' : '/',
  plugins: [vue()],
  build: {
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  server: {
    // Development against a running server: `KARUV_DEV_API=http://127.0.0.1:3030 npm run dev`.
    proxy: process.env.KARUV_DEV_API
      ? Object.fromEntries(['/api', '/d', '/p', '/sdown', '/sview'].map((p) => [p, process.env.KARUV_DEV_API]))
      : undefined,
  },
}));
