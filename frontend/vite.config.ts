import { defineConfig } from 'vite';

// Grafana loads a plugin's module.js with SystemJS as an AMD module and provides these
// packages itself (rxjs among them, shared by every plugin); the bundle must import them,
// never carry its own copies.
export const EXTERNALS = ['@grafana/data', '@grafana/runtime', '@grafana/ui', 'react', 'react-dom', 'rxjs'];

export default defineConfig({
  // Classic JSX: compiled to React.createElement, so only `react` itself is needed at run time.
  esbuild: { jsx: 'transform', jsxFactory: 'React.createElement', jsxFragment: 'React.Fragment' },
  build: {
    outDir: 'build',
    emptyOutDir: true,
    target: 'es2020',
    copyPublicDir: false,
    // Vite's library formats have no AMD, so this is a plain Rollup build of one entry.
    rollupOptions: {
      input: 'src/module.ts',
      external: EXTERNALS,
      preserveEntrySignatures: 'strict',
      output: { format: 'amd', entryFileNames: 'module.js' },
    },
  },
});
