import { defineConfig } from 'vite';

// The browser tests' page: the editors inside the Grafana packages, bundled together. Built
// apart from module.js so that the plugin build never pulls these packages in.
export default defineConfig({
  root: 'pages',
  base: '/',
  esbuild: { jsx: 'transform', jsxFactory: 'React.createElement', jsxFragment: 'React.Fragment' },
  build: {
    outDir: '../test-pages',
    emptyOutDir: true,
    target: 'es2020',
    sourcemap: false,
    chunkSizeWarningLimit: 20000,
    rollupOptions: { input: 'pages/harness.html' },
  },
});
