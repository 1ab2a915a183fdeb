// The built main page in a real browser (Debian's Chromium, headless),
// served with the launcher's security policy: every preview story renders
// without a policy violation or a console error and with its fonts loaded,
// and the screenshots of the main states are kept for a person to look at.
//
//   node --test tests/browser/        (after the page build; from web/)
// Screenshots go to build/pagina/ of the repository, or $QUORVIN_CAPTURAS.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { servir } from './servidor.mjs';

const aqui = dirname(fileURLToPath(import.meta.url));
const repositorio = resolve(aqui, '..', '..', '..');
const dist = join(repositorio, 'dist');
const capturas = process.env.QUORVIN_CAPTURAS ?? join(repositorio, 'build', 'pagina');
const NAVEGADOR = '/usr/bin/chromium';

let servidor;
let navegador;

before(async () => {
  assert.ok(existsSync(join(dist, 'index.html')), `no page build in ${dist}`);
  assert.ok(existsSync(NAVEGADOR), `${NAVEGADOR} is missing (scripts/bootstrap installs it)`);
  mkdirSync(capturas, { recursive: true });
  servidor = await servir(dist);
  // The browser starts on a new, empty profile folder of its own, which it
  // removes when it closes (it takes no --user-data-dir here).
  navegador = await chromium.launch({
    executablePath: NAVEGADOR,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  console.log(`screenshots in ${capturas}`);
});

after(async () => {
  await navegador?.close();
  await servidor?.parar();
});

// Opens the page in a fresh context and records every console error, page
// error, policy violation and request that tried to leave the server.
async function abrir(consulta, { ancho = 1280, alto = 720 } = {}) {
  const contexto = await navegador.newContext({ viewport: { width: ancho, height: alto }, deviceScaleFactor: 1 });
  const pagina = await contexto.newPage();
  const problemas = [];
  pagina.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problemas.push(`console ${m.type()}: ${m.text()}`);
  });
  pagina.on('pageerror', (e) => problemas.push(`page error: ${e.message}`));
  await pagina.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await contexto.route('**/*', (ruta) => {
    if (ruta.request().url().startsWith(servidor.origen)) return ruta.continue();
    problemas.push(`request outside the server: ${ruta.request().url()}`);
    return ruta.abort();
  });
  await pagina.goto(`${servidor.origen}/index.html${consulta}`);
  return { contexto, pagina, problemas };
}

async function fuentesCargadas(pagina) {
  return pagina.evaluate(async () => {
    await document.fonts.ready;
    const cargadas = new Set();
    for (const f of document.fonts) if (f.status === 'loaded') cargadas.add(f.family.replace(/["']/g, ''));
    return [...cargadas].sort();
  });
}

const texto = async (pagina, selector) =>
  (await pagina.locator(selector).textContent()).replace(/\s+/g, ' ').trim();

// Each story, what it must come to show, and whether it is photographed.
const HISTORIAS = [
  {
    consulta: '',
    nombre: 'listo',
    espera: async (p) => {
      await p.getByText('Listo para jugar').waitFor();
      assert.match(await texto(p, '.progreso-detalle'), /Cliente 2026\.10\.26-e809ede al día/);
      assert.equal(await p.getByRole('button', { name: 'Jugar a QUORVIN' }).isEnabled(), true);
    },
  },
  {
    consulta: '?estado=instalar',
    espera: async (p) => {
      await p.getByText('Instalando QUORVIN').waitFor();
      await p.getByText('Listo para jugar').waitFor();
    },
  },
  {
    consulta: '?estado=comprobando',
    espera: async (p) => {
      await p.getByText('Comprobando el cliente').waitFor();
      await p.getByText(/de 3,650 archivos/).waitFor();
      assert.equal(await p.getByRole('button', { name: 'Comprobando' }).isDisabled(), true);
    },
  },
  {
    consulta: '?estado=descargando',
    nombre: 'descargando',
    espera: async (p) => {
      // The story stops at 42 % of the bytes, rounded down to a whole byte: 41 %.
      await p.locator('.progreso-pct', { hasText: '41%' }).waitFor();
      assert.equal(await texto(p, '.progreso-titulo'), 'Actualizando');
      assert.match(await texto(p, '.progreso-detalle'), /15\.4 MB de 36\.6 MB/);
    },
  },
  {
    consulta: '?estado=error',
    nombre: 'error',
    espera: async (p) => {
      await p.getByText('No se pudo actualizar').waitFor();
      await p.getByText('No hay conexión con el servidor de QUORVIN (el manifest).').waitFor();
      await p.getByRole('button', { name: 'Jugar sin actualizar' }).waitFor();
      await p.getByRole('button', { name: 'Reintentar' }).waitFor();
    },
  },
  {
    consulta: '?launcher',
    nombre: 'launcher',
    aviso: true,
    espera: async (p) => {
      await p.getByText('Listo para jugar').waitFor();
      const aviso = p.getByRole('status');
      assert.equal(await texto(p, '.aviso-texto'), 'Actualizando el launcher a 0.1.1');
      assert.equal(await texto(p, '.aviso-pct'), '63%');
      // 56px from the left, 128px from the bottom, over the content.
      const caja = await aviso.boundingBox();
      assert.deepEqual([caja.x, Math.round(caja.y + caja.height)], [56, 720 - 128]);
      const estilo = await aviso.evaluate((e) => {
        const s = getComputedStyle(e);
        const encima = document.elementFromPoint(e.getBoundingClientRect().x + 4, e.getBoundingClientRect().y + 4);
        return {
          fila: [s.display, s.alignItems, s.columnGap],
          relleno: s.padding,
          letra: s.fontSize,
          colores: [s.color, s.backgroundColor, s.borderTopColor],
          borde: [s.borderTopWidth, s.borderRadius],
          sombra: s.boxShadow,
          encima: e.contains(encima),
        };
      });
      assert.deepEqual(estilo, {
        fila: ['flex', 'center', '10px'],
        relleno: '8px 12px',
        letra: '12.5px',
        colores: ['rgb(230, 227, 220)', 'rgb(20, 26, 32)', 'rgb(50, 61, 70)'],
        borde: ['1px', '4px'],
        sombra: 'rgba(6, 8, 10, 0.45) 0px 10px 28px 0px',
        encima: true,
      });
    },
  },
];

describe('main page in a browser', () => {
  for (const historia of HISTORIAS) {
    it(`renders the story "${historia.consulta || 'default'}" cleanly`, async () => {
      const { contexto, pagina, problemas } = await abrir(historia.consulta);
      try {
        await historia.espera(pagina);
        // The news sample and the world status come from the same front page.
        await pagina.getByText('Llega el Brujo').waitFor();
        assert.equal(await texto(pagina, '.mundo-estado'), 'Mundo en línea');
        assert.equal(await texto(pagina, '.mundo-linea'), '14 jugadores ahora');
        assert.equal(await pagina.locator('.ceniza span').count(), 14);
        const fuentes = await fuentesCargadas(pagina);
        for (const familia of ['Cinzel', 'Geist Mono Variable', 'Geist Variable']) {
          assert.ok(fuentes.includes(familia), `${familia} not loaded (loaded: ${fuentes.join(', ')})`);
        }
        const marca = await pagina.locator('.barra-icono').evaluate((img) => [img.complete, img.naturalWidth]);
        assert.deepEqual(marca, [true, 32]);
        const arte = await pagina.locator('.arte').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
        assert.deepEqual(arte, [640, 360]);
        // The launcher's own update notice shows only when the query asks for it.
        assert.equal(await pagina.locator('.aviso').count(), historia.aviso ? 1 : 0);
        if (historia.nombre) {
          // Let the entrance animations finish before the picture is taken.
          await pagina.waitForTimeout(2600);
          await pagina.screenshot({ path: join(capturas, `${historia.nombre}.png`) });
        }
        assert.deepEqual(problemas, []);
      } finally {
        await contexto.close();
      }
    });
  }

  it('keeps a 300-character client version on its line, clear of the buttons', async () => {
    const { contexto, pagina, problemas } = await abrir('', { ancho: 1280, alto: 720 });
    try {
      await pagina.getByText('Listo para jugar').waitFor();
      await pagina.evaluate(() => document.fonts.ready);
      const altoPie = async () => (await pagina.locator('.pie').boundingBox()).height;
      const antes = await altoPie();
      // No blank and no hyphen: nowhere for the line to break.
      const larga = `2026.10.26.${'e809ede'.repeat(41)}`.slice(0, 300);
      await pagina.locator('.progreso-detalle .cifra').evaluate((e, v) => (e.textContent = v), larga);
      const m = await pagina.evaluate(() => {
        const caja = (s) => document.querySelector(s).getBoundingClientRect();
        const cifra = document.querySelector('.progreso-detalle .cifra');
        const palabras = [...document.querySelectorAll('.progreso-detalle .al-dia-palabra')];
        const encima = (s) => {
          const b = document.querySelector(s);
          const r = b.getBoundingClientRect();
          return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
        };
        return {
          texto: document.querySelector('.progreso-detalle').textContent,
          progresoDerecha: caja('.progreso').right,
          accionesIzquierda: caja('.acciones').left,
          detalleDerecha: caja('.progreso-detalle').right,
          finDelTexto: Math.max(...palabras.map((p) => p.getBoundingClientRect().right)),
          lineas: new Set(palabras.map((p) => Math.round(p.getBoundingClientRect().top))).size,
          cortada: cifra.scrollWidth > cifra.clientWidth,
          elipsis: getComputedStyle(cifra).textOverflow,
          // An empty inline box sits on the baseline of the text it is put in.
          lineasBase: [...palabras, cifra].map((e) => {
            const sonda = document.createElement('span');
            sonda.style.display = 'inline-block';
            e.append(sonda);
            const base = sonda.getBoundingClientRect().bottom;
            sonda.remove();
            return Math.round(base * 2) / 2;
          }),
          ancho: document.documentElement.scrollWidth,
          botones: ['.secundaria[aria-label="Reparar"]', '.secundaria[aria-label="Carpeta"]', '.jugar'].map(encima),
        };
      });
      assert.equal(m.texto, `Cliente ${larga} al día`);
      assert.ok(m.progresoDerecha <= m.accionesIzquierda, JSON.stringify(m));
      assert.ok(m.detalleDerecha <= m.progresoDerecha + 0.5, `the line runs past its column: ${JSON.stringify(m)}`);
      assert.ok(m.finDelTexto <= m.progresoDerecha + 0.5, `"al día" is pushed out: ${JSON.stringify(m)}`);
      assert.equal(m.lineas, 1, 'one line');
      assert.equal(m.cortada, true, 'the version is cut');
      assert.equal(m.elipsis, 'ellipsis');
      assert.equal(new Set(m.lineasBase).size, 1, `the words and the version share one baseline: ${m.lineasBase}`);
      assert.equal(m.ancho, 1280, 'nothing reaches out of the window');
      assert.deepEqual(m.botones, [true, true, true], 'each button is on top at its centre');
      assert.equal(await altoPie(), antes, 'the footer keeps its height');
      assert.deepEqual(problemas, []);
    } finally {
      await contexto.close();
    }
  });

  // A press window holds the play button back for a moment; under the
  // pointer it must look disabled, not ready (or secondary).
  for (const [consulta, nombre] of [
    ['', 'Jugar a QUORVIN'],
    ['?estado=error', 'Reintentar'],
  ]) {
    it(`draws the held-back play button "${nombre}" disabled under the pointer`, async () => {
      const { contexto, pagina, problemas } = await abrir(consulta, { ancho: 1280, alto: 720 });
      try {
        const boton = pagina.getByRole('button', { name: nombre });
        await boton.waitFor();
        await pagina.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
        const aspecto = () =>
          boton.evaluate((b) => {
            const s = getComputedStyle(b);
            return [s.backgroundColor, s.color, s.fontSize, s.textTransform, s.boxShadow];
          });
        await boton.evaluate((b) => (b.disabled = true));
        await pagina.mouse.move(5, 5);
        const quieto = await aspecto();
        await boton.hover({ force: true });
        const encima = await aspecto();
        assert.deepEqual(quieto.slice(0, 4), ['rgb(28, 36, 43)', 'rgb(163, 172, 178)', '14px', 'none']);
        assert.deepEqual(encima, quieto, 'the pointer changed the disabled look');
        assert.deepEqual(problemas, []);
      } finally {
        await contexto.close();
      }
    });
  }

  it('uses the narrow and the low rules at the minimum window size', async () => {
    const { contexto, pagina, problemas } = await abrir('', { ancho: 1000, alto: 620 });
    try {
      await pagina.getByText('Listo para jugar').waitFor();
      await pagina.getByText('Llega el Brujo').waitFor();
      // Measured once the fonts are in: a fallback font's metrics make a
      // line a pixel taller while they load, which a loaded machine shows.
      await pagina.evaluate(() => document.fonts.ready);
      const medidas = await pagina.evaluate(() => {
        const estilo = (s) => getComputedStyle(document.querySelector(s));
        return {
          secundaria: document.querySelector('.secundaria').getBoundingClientRect().width,
          etiqueta: estilo('.secundaria-texto').display,
          resumen: estilo('.noticia-resumen').webkitLineClamp,
          fila: estilo('.noticia').paddingTop,
          contenido: [estilo('.contenido').paddingLeft, estilo('.contenido').paddingTop],
          pie: estilo('.pie').paddingLeft,
        };
      });
      assert.deepEqual(medidas, {
        secundaria: 40,
        etiqueta: 'none',
        resumen: '1',
        fila: '10px',
        contenido: ['40px', '28px'],
        pie: '40px',
      });
      // Nothing spills out of the window: the footer ends at its bottom edge.
      await pagina
        .waitForFunction(() => {
          const r = document.querySelector('.pie').getBoundingClientRect();
          return Math.round(r.y + r.height) === 620;
        }, null, { timeout: 5000 })
        .catch(() => {}); // the assertion below says what it was
      const pie = await pagina.locator('.pie').boundingBox();
      assert.equal(Math.round(pie.y + pie.height), 620);
      await pagina.waitForTimeout(2600);
      await pagina.screenshot({ path: join(capturas, 'estrecha-baja.png') });
      assert.deepEqual(problemas, []);
    } finally {
      await contexto.close();
    }
  });
});

// The news list and the footer at the default and the minimum window size,
// in every state the footer has: with three rows (the preview has two, so a
// third is added as the page draws it) and long Spanish dates, the list
// draws every row down to the panel's end and clips the one that does not
// fit whole (no empty band above the footer), each date on one line beside
// its title, and the footer is as high in every state as in the others.
describe('news list and footer at 1280 x 720 and 1000 x 620', () => {
  const ESTADOS = [
    ['listo', '', 'Listo para jugar'],
    ['comprobando', '?estado=comprobando', 'Comprobando el cliente'],
    ['descargando', '?estado=descargando', '41%'],
    ['error', '?estado=error', 'Jugar sin actualizar'],
  ];
  const TAMANOS = [
    [1280, 720],
    [1000, 620],
  ];

  // Three rows with long dates and summaries, then the window is brought to
  // its size (the list measures itself when its size changes).
  async function tresNoticias(pagina, ancho, alto) {
    await pagina.evaluate(() => {
      const lista = document.querySelector('.lista');
      const otra = lista.lastElementChild.cloneNode(true);
      otra.style.setProperty('--orden', '2');
      lista.append(otra);
      const fechas = ['12 de junio de 2025', '5 de junio de 2025', '30 de septiembre de 2025'];
      [...lista.querySelectorAll('.noticia-fecha')].forEach((f, i) => (f.textContent = fechas[i]));
      for (const r of lista.querySelectorAll('.noticia-resumen')) {
        r.textContent =
          'El faro de la costa norte vuelve a encenderse: nuevas rutas, un jefe en la torre y recompensas ' +
          'para quienes lleguen antes del amanecer del domingo, con la marea baja y sin antorchas.';
      }
    });
    await pagina.setViewportSize({ width: ancho - 10, height: alto - 10 });
    await pagina.waitForTimeout(100);
    await pagina.setViewportSize({ width: ancho, height: alto });
    await pagina.waitForTimeout(2600);
  }

  for (const [ancho, alto] of TAMANOS) {
    it(`at ${ancho} x ${alto}`, async () => {
      const alturas = {};
      for (const [nombre, consulta, espera] of ESTADOS) {
        const { contexto, pagina, problemas } = await abrir(consulta, { ancho, alto });
        try {
          await pagina.getByText(espera).first().waitFor();
          await pagina.getByText('Llega el Brujo').waitFor();
          await tresNoticias(pagina, ancho, alto);
          const m = await pagina.evaluate(() => {
            const lista = document.querySelector('.lista').getBoundingClientRect();
            const panel = document.querySelector('.novedades').getBoundingClientRect();
            const filas = [...document.querySelectorAll('.noticia-fila')].map((f) => {
              const r = f.getBoundingClientRect();
              // Where a row runs past the list, the point just below the
              // list's edge must not reach the row (it is clipped there).
              const x = (r.left + r.right) / 2;
              const debajo = r.bottom > lista.bottom + 2 ? document.elementFromPoint(x, lista.bottom + 1) : null;
              // The date's text as laid out: its line boxes and its right edge.
              const texto = document.createRange();
              texto.selectNodeContents(f.querySelector('.noticia-fecha'));
              const lineas = new Set([...texto.getClientRects()].map((c) => Math.round(c.top)));
              const titulo = f.querySelector('.noticia-titulo').getBoundingClientRect();
              return {
                visible: getComputedStyle(f).visibility !== 'hidden' && getComputedStyle(f).display !== 'none',
                arriba: r.top,
                abajo: r.bottom,
                cortada: r.bottom > lista.bottom + 0.5,
                asomaDebajo: debajo !== null && f.contains(debajo),
                fechaLineas: lineas.size,
                fechaHastaTitulo: titulo.left - texto.getBoundingClientRect().right,
              };
            });
            const pie = document.querySelector('.pie').getBoundingClientRect();
            return {
              filas,
              lista: { arriba: lista.top, abajo: lista.bottom },
              panelAbajo: panel.bottom,
              pie: { alto: pie.height, fondo: pie.bottom },
            };
          });
          assert.equal(m.filas.length, 3, `${nombre}: three rows`);
          const cortadas = m.filas.filter((f) => f.cortada);
          if (cortadas.length > 0) {
            // What does not fit is clipped at the panel's end, not left out:
            // the list reaches the bottom of the panel and a row is drawn
            // down to it, so no empty band stands above the footer.
            const dibujadas = m.filas.filter((f) => f.visible).map((f) => Math.min(f.abajo, m.lista.abajo));
            assert.ok(Math.abs(m.lista.abajo - m.panelAbajo) <= 1, `${nombre}: the list reaches the panel's end ${JSON.stringify(m)}`);
            assert.ok(Math.max(...dibujadas) >= m.lista.abajo - 1, `${nombre}: the rows are drawn to the list's end ${JSON.stringify(m)}`);
          }
          for (const [i, f] of m.filas.entries()) {
            assert.ok(f.visible, `${nombre}: row ${i + 1} is drawn, not hidden`);
            assert.equal(f.asomaDebajo, false, `${nombre}: row ${i + 1} is clipped at the list's edge`);
            assert.equal(f.fechaLineas, 1, `${nombre}: the date of row ${i + 1} is one line`);
            assert.ok(f.fechaHastaTitulo >= 15.5, `${nombre}: the date of row ${i + 1} keeps clear of its title`);
          }
          assert.equal(Math.round(m.pie.fondo), alto, `${nombre}: the footer ends at the window's bottom`);
          alturas[nombre] = Math.round(m.pie.alto);
          await pagina.screenshot({ path: join(capturas, `novedades-${ancho}x${alto}-${nombre}.png`) });
          assert.deepEqual(problemas, []);
        } finally {
          await contexto.close();
        }
      }
      const todas = new Set(Object.values(alturas));
      assert.equal(todas.size, 1, `the footer is as high in every state: ${JSON.stringify(alturas)}`);
    });
  }
});
